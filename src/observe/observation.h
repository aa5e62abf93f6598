// The observation record: one sighted march or rally formation, written as one JSON line.
// The key order of the line is the field order below; keys marked "omit" are left out when
// empty. Every reader of the line (import, replay, store) decodes it back with
// ParseObservationLine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace ostvald::observe {

struct Skill {
  int64_t skill_id = 0;
  int64_t level = 0;
  bool operator==(const Skill&) const = default;
};

struct Hero {
  int64_t hero_id = 0;
  int64_t level = 0;
  int64_t tier = 0;
  int64_t position = 0;
  int64_t rank_level = 0;     // omit
  int64_t stars = 0;         // omit; (RankLevel - 1) / 5
  int64_t star_progress = 0;  // omit; (RankLevel - 1) % 5
  std::vector<Skill> skills; // omit
  bool operator==(const Hero&) const = default;
};

struct Observation {
  base::Time timestamp;
  std::string command;
  std::string relationship;
  bool alliance_confirmed = false;
  std::string owner_uid;
  std::string owner_name;
  int64_t player_server = 0;
  int64_t owner_hq_level = 0;
  std::string owner_icon;
  int64_t owner_icon_ver = 0;
  std::string alliance_id;
  std::string alliance_name;
  std::string alliance_abbr;
  std::string alliance_icon;
  std::string uuid;
  std::string team_uuid;
  int64_t march_type = 0;
  int64_t march_target = 0;
  bool march_target_present = false;
  std::string source;
  std::string destination;
  std::string path;
  int64_t status = 0;
  int64_t start_time = 0;
  int64_t end_time = 0;
  int64_t power = 0;
  int64_t cur_hp = 0;
  int64_t max_hp = 0;
  double health_percent = 0;
  int64_t squad_slot = 0;
  int64_t formation_preset = 0;
  int64_t drone_type = 0;
  int64_t drone_level = 0;
  bool dominator_present = false;
  int64_t dominator_type = 0;
  int64_t dominator_level = 0;
  std::string dominator_raw_base64;
  std::vector<Hero> heroes;
  std::string army_info_raw_base64;
  std::string formation_source;
  std::string march_kind;
  bool is_truck = false;
  nlohmann::json raw_decoded;  // omit when null or empty
  int64_t confirmed_power = 0;
  bool confirmed_verified = false;
  std::string peak_observation_id;

  bool operator==(const Observation&) const = default;
};

// Who the observer is. Every field is omitted from JSON when empty.
struct Identity {
  std::string uid;
  std::string name;
  std::string server;
  std::string alliance_id;
  std::string alliance_name;
  std::string alliance_abbr;
  bool operator==(const Identity&) const = default;
};

// The record as one compact JSON object, without the line feed.
std::string ObservationJson(const Observation& o);
// The hero and skill forms every writer of formations shares: a hero's object as in the
// observation line, a list of skills, and a list of heroes that is `null` when empty.
// heroId, level, tier and position, in this order, into an object the caller has begun:
// every form of a hero (the record line, the stored observation id, the card) starts so.
void WriteHeroCore(base::JsonWriter& w, const Hero& h);
void WriteHero(base::JsonWriter& w, const Hero& h);
void WriteSkills(base::JsonWriter& w, const std::vector<Skill>& skills);
void WriteHeroesOrNull(base::JsonWriter& w, const std::vector<Hero>& heroes);
// Reads one line back. Unknown keys are ignored, missing keys give empty values, numbers in
// rawDecoded come back as floating-point values.
base::Result<Observation> ParseObservationLine(std::string_view line);
// The same for a line already parsed as JSON; its rawDecoded member is moved into the record.
base::Result<Observation> ObservationFromJson(nlohmann::json& j);

std::string IdentityJson(const Identity& id);
Identity IdentityFromJson(const nlohmann::json& j);

}  // namespace ostvald::observe
