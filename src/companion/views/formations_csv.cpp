/*
 * Exports captured formations as CSV text: a byte order mark, a header, then one record per
 * observation in the order given. Captured text passes CsvCell first and CsvField second.
 * Reversed, an added quote could hide a leading formula sign from the guard.
 */
#include "companion/views/formations_csv.h"

#include <fmt/format.h>

#include "assets/heroes.h"
#include "base/text.h"
#include "companion/local_time.h"

namespace ostvald::companion {
namespace {

// The UTF-8 byte order mark, by which spreadsheet programs such as Excel recognise the encoding of
// names and stars.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Column order must match the field list in FormationsCsv; nothing checks that they agree.
constexpr std::string_view kHeader[] = {"Observed At", "Player",      "UID",    "Server", "Alliance",
                                        "Squad",       "Power",       "HQ",     "Drone Type", "Drone Level",
                                        "Hero 1",      "Hero 2",      "Hero 3", "Hero 4", "Hero 5"};

// The first hero at the position wins. A vacant position gives an empty cell, which keeps later
// columns aligned.
std::string HeroCell(const observe::Observation& o, int64_t position) {
  for (const observe::Hero& h : o.heroes) {
    if (h.position != position) continue;
    return CsvCell(fmt::format("{} (Lv {}, {}\u2605)", assets::LookupHero(h.hero_id).name, h.level, h.stars));
  }
  return {};
}

void AppendRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += CsvField(fields[i]);
  }
  out += '\n';
}

}  // namespace

// A leading apostrophe makes spreadsheets treat the cell as text. Trimming comes first, so " =1+1"
// is caught and becomes "'=1+1".
std::string CsvCell(std::string_view value) {
  const std::string_view trimmed = base::TrimSpace(value);
  if (!trimmed.empty() && (trimmed[0] == '=' || trimmed[0] == '+' || trimmed[0] == '-' || trimmed[0] == '@'))
    return "'" + std::string(trimmed);
  return std::string(trimmed);
}

std::string CsvField(std::string_view value) {
  // Hero cells contain a comma and are therefore quoted. Inner quotes are doubled: a"b becomes
  // "a""b".
  const bool quote = value.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!value.empty() && (value[0] == ' ' || value[0] == '\t'));
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// An empty list still yields the mark and the header.
std::string FormationsCsv(const std::vector<observe::Observation>& observations) {
  std::string out(kBom);
  AppendRecord(out, std::vector<std::string>(std::begin(kHeader), std::end(kHeader)));
  for (const observe::Observation& o : observations) {
    // Every captured text goes through the formula guard, the uid included: a game account
    // id is digits, but this file must stay harmless whatever the capture held.
    AppendRecord(out, {
                          FormatLocalDateTime(o.timestamp),
                          CsvCell(o.owner_name),
                          CsvCell(o.owner_uid),
                          std::to_string(o.player_server),
                          CsvCell(o.alliance_abbr),
                          std::to_string(o.squad_slot),
                          std::to_string(o.power),
                          std::to_string(o.owner_hq_level),
                          std::to_string(o.drone_type),
                          std::to_string(o.drone_level),
                          HeroCell(o, 1),
                          HeroCell(o, 2),
                          HeroCell(o, 3),
                          HeroCell(o, 4),
                          HeroCell(o, 5),
                      });
  }
  return out;
}

}  // namespace ostvald::companion
