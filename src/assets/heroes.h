// The hero catalogue: every hero id the game sends, with the display name and class this
// program shows for it. The names are this project's own; the ids and classes are what the
// game's formations carry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ostvald::assets {

struct Hero {
  int64_t id = 0;
  std::string name;
  std::string hero_class;  // "tank", "missile", "aircraft"; "unknown" outside the catalogue
  bool operator==(const Hero&) const = default;
};

// The catalogue entry, or for an unknown id "Hero <id>" of class "unknown".
Hero LookupHero(int64_t id);
// A copy of the catalogue, keyed by id.
std::map<int64_t, Hero> HeroCatalog();
// The id whose portrait a hero shows: a stronger variant shares its original's portrait.
int64_t PortraitHeroId(int64_t id);

}  // namespace ostvald::assets
