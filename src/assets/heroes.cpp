/*
 * Answers hero lookups from one compile-time table. LookupHero scans it and makes up a placeholder
 * for an id it lacks, HeroCatalog copies it into a map, and PortraitHeroId sends a variant to the
 * hero whose portrait it shares. The variant pairs live in that switch, apart from the table, so a
 * new variant has to be added in both places.
 */
#include "assets/heroes.h"

#include <array>

namespace ostvald::assets {
namespace {

// The views point at string literals, so the table needs no allocation; the lookups copy them into
// the strings a Hero owns.
struct Entry {
  int64_t id;
  std::string_view name;
  std::string_view hero_class;
};

// Names invented for this program. The three variants at the end of the tank list are a
// stronger form of an earlier hero and carry its name with " UR".
constexpr std::array kCatalog = {
    Entry{30002, "Brannoc Hale", "tank"},      Entry{30005, "Tesska Vorn", "tank"},
    Entry{30006, "Oddvar Quill", "tank"},      Entry{30010, "Mirela Strand", "tank"},
    Entry{40006, "Garrow Pike", "tank"},       Entry{40008, "Ilsa Marrow", "tank"},
    Entry{40009, "Corvin Ashdale", "tank"},    Entry{40010, "Yenna Coldbrook", "tank"},
    Entry{40011, "Harl Dunmere", "tank"},      Entry{40012, "Sabeth Crane", "tank"},
    Entry{40020, "Torvik Ember", "tank"},      Entry{50006, "Lio Farrant", "tank"},
    Entry{50007, "Wenna Skarde", "tank"},      Entry{50008, "Dagny Holt", "tank"},
    Entry{50009, "Reuel Marsh", "tank"},       Entry{50010, "Kestra Vale", "tank"},
    Entry{50011, "Ambrose Tull", "tank"},      Entry{50012, "Nell Ostrander", "tank"},
    Entry{50023, "Yenna Coldbrook UR", "tank"}, Entry{50024, "Fenwick Rusk", "tank"},
    Entry{50025, "Sabeth Crane UR", "tank"},   Entry{50026, "Garrow Pike UR", "tank"},
    Entry{30003, "Pell Arden", "missile"},     Entry{40007, "Isolde Brack", "missile"},
    Entry{40013, "Mattis Grey", "missile"},    Entry{40014, "Runa Keld", "missile"},
    Entry{40018, "Silas Varga", "missile"},    Entry{50013, "Orla Thane", "missile"},
    Entry{50014, "Edric Moss", "missile"},     Entry{50015, "Vianne Colt", "missile"},
    Entry{50016, "Bram Ostley", "missile"},    Entry{50022, "Tamsin Rook", "missile"},
    Entry{30004, "Aldo Wren", "aircraft"},     Entry{40015, "Hesper Lark", "aircraft"},
    Entry{40016, "Cato Brightwell", "aircraft"}, Entry{40017, "Linnea Frost", "aircraft"},
    Entry{40019, "Joren Skye", "aircraft"},    Entry{50017, "Maelis Drift", "aircraft"},
    Entry{50018, "Quentin Hawe", "aircraft"},  Entry{50019, "Sunniva Gale", "aircraft"},
    Entry{50020, "Ravel Stormont", "aircraft"}, Entry{50021, "Elke Windham", "aircraft"},
};

}  // namespace

// A linear scan, because the table is grouped by class and its ids ascend only within a group:
// 50026 is followed by 30003.
Hero LookupHero(int64_t id) {
  for (const Entry& e : kCatalog)
    if (e.id == id) return {e.id, std::string(e.name), std::string(e.hero_class)};
  // An unknown id is not an error: 99 gives "Hero 99" of class "unknown", with the id kept.
  return {id, "Hero " + std::to_string(id), "unknown"};
}

std::map<int64_t, Hero> HeroCatalog() {
  std::map<int64_t, Hero> out;
  // emplace keeps the first of two entries with the same id, the one LookupHero would return too.
  for (const Entry& e : kCatalog) out.emplace(e.id, Hero{e.id, std::string(e.name), std::string(e.hero_class)});
  return out;
}

// Other ids come back unchanged, known or not, so the result does not prove that a hero exists.
int64_t PortraitHeroId(int64_t id) {
  switch (id) {
    case 50023: return 40010;
    case 50025: return 40012;
    case 50026: return 40006;
    default: return id;
  }
}

}  // namespace ostvald::assets
