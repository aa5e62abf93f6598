/*
 * Completes march records and decides what kind of march each one is. EnrichObservation fills gaps
 * from the JSON tree and its embedded protobuf message, then from the army bytes, and classifies
 * last, since the classifier reads what the earlier steps supply. One table of march targets
 * drives the classification, the power trust tier and the printed label. The tag functions at the
 * end reduce alliance tags to one spelling, so that different ways of typing the same tag compare
 * equal.
 */
#include "observe/formation.h"

#include <array>

#include "base/base64.h"

#include "observe/army.h"
#include "observe/json_values.h"

namespace ostvald::observe {
namespace {

// One known march target. The tier decides in ShouldContributePowerHwm whether the march's power
// counts: 1 needs at least 100000, 2 and 3 take any positive power, and 0 and 4 take none.
struct TargetInfo {
  int64_t target;
  const char* wire;
  const char* source;  // nullptr: classified by the fallback rules
  const char* kind;
  int tier;
};

constexpr std::array<TargetInfo, 17> kTargets{{
    {1, "ATTACK_MONSTER", "march", "attack", 3},
    {2, "COLLECT", "gather", "gather", 3},
    {3, "BACK_HOME", "home", "home", 1},
    {6, "JOIN_RALLY", "rally", "rally_join", 1},
    {7, "RALLY_FOR_BOSS", "rally", "rally_lead", 3},
    {10, "ATTACK_ARMY_COLLECT", "march", "attack", 3},
    {11, "ATTACK_CITY", "march", "attack", 3},
    {14, "ASSISTANCE_CITY", "march", "assist", 3},
    {17, "SCOUT_CITY", "scout", "scout", 0},
    {19, "SCOUT_ARMY_COLLECT", "scout", "scout", 0},
    {22, "SCOUT_TROOP", nullptr, nullptr, 0},
    {33, "DIRECT_ATTACK_ACT_BOSS", "march", "codename", 3},
    {37, "TRAIN_MOVE", "march", "train", 2},
    {50, "DETECT_TREASURE", "march", "treasure", 3},
    {109, "ATTACK_SANDWORM", "march", "sandworm", 3},
    {194, "DIRECT_ATTACK_RED_BOSS", "march", "red_boss", 3},
    {0, nullptr, nullptr, nullptr, 4},  // sentinel: any other target
}};

// Returns nullptr for a target that is not listed. The null wire test skips the sentinel, so
// target 0 is not found either.
const TargetInfo* FindTarget(int64_t target) {
  for (const auto& t : kTargets)
    if (t.wire != nullptr && t.target == target) return &t;
  return nullptr;
}

// Upper-cases ASCII, Latin-1 letters and the basic Cyrillic block: enough for the alliance
// tags players type, which are short and drawn from these scripts.
std::string UpperTag(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : char(c);
      ++i;
      continue;
    }
    // C3 leads the Latin-1 letters, D0 and D1 the Cyrillic ones. Other bytes above 0x7F are copied
    // unchanged, one at a time.
    if ((c == 0xC3 || c == 0xD0 || c == 0xD1) && i + 1 < s.size()) {
      // Joins the two bytes into a code point. D1 8F gives 0x44F, which drops by 0x20 to 0x42F and
      // is written back as D0 AF.
      unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      // 0xF7 is the division sign and has no capital; the capital of 0xFF lies outside this block.
      if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) cp -= 0x20;
      else if (cp >= 0x430 && cp <= 0x44F) cp -= 0x20;
      else if (cp >= 0x450 && cp <= 0x45F) cp -= 0x50;
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
      i += 2;
      continue;
    }
    out += char(c);
    ++i;
  }
  return out;
}

// A team id of "0" means no team, just like an empty one.
bool HasRally(const Observation& r) { return !r.team_uuid.empty() && r.team_uuid != "0"; }

std::string IconText(const Json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return JsonString(v);
  return {};
}

// Fills only fields that are still zero or empty, so values already in the record win over the
// tree.
void EnrichFromTree(Observation& r) {
  const Json& tree = r.raw_decoded;
  if (r.player_server == 0) r.player_server = AnyInt64(JsonMember(tree, "playerServerId"));
  if (r.owner_hq_level == 0) {
    // The first key with a positive level wins: mainBuildingLevel 0 and baseLevel 25 give 25.
    for (const char* key : {"mainBuildingLevel", "baseLevel", "ownerLv", "hqLevel"}) {
      r.owner_hq_level = AnyInt64(JsonMember(tree, key));
      if (r.owner_hq_level > 0) break;
    }
  }
  if (r.owner_icon.empty()) r.owner_icon = IconText(JsonMember(tree, "ownerIcon"));
  if (r.alliance_icon.empty()) r.alliance_icon = IconText(JsonMember(tree, "allianceIcon"));
  if (r.owner_icon_ver == 0) r.owner_icon_ver = AnyInt64(JsonMember(tree, "ownerIconVer"));
  // Presence is kept apart from the value, so a target sent as 0 can be told from one not sent.
  if (!r.march_target_present && JsonMember(tree, "target")) r.march_target_present = true;
  if (r.march_target == 0) r.march_target = AnyInt64(JsonMember(tree, "target"));
  if (r.status == 0) r.status = AnyInt64(JsonMember(tree, "status"));
  // Applied after the JSON fields. It can also bring the army bytes that EnrichFromArmy reads
  // next.
  if (auto bytes = BytesFromJson(JsonMember(tree, "_proto"))) {
    if (auto message = ParseProtoMessage(*bytes)) ApplyWorldMarchMessage(*message, r);
  }
}

// Bytes that are missing or do not decode leave the record untouched.
void EnrichFromArmy(Observation& r) {
  if (r.army_info_raw_base64.empty()) return;
  auto bytes = base::Base64Decode(r.army_info_raw_base64);
  if (!bytes) return;
  DecodedArmy decoded = DecodeArmyBytes(*bytes);
  if (!decoded.army) return;
  const Army& a = *decoded.army;
  // Unlike the slot, preset and drone, which fill only zeros, a non-empty hero list replaces the
  // old one, and the dominator fields are overwritten every time.
  if (!a.heroes.empty()) r.heroes = a.heroes;
  if (r.squad_slot == 0) r.squad_slot = a.squad_slot;
  if (r.formation_preset == 0) r.formation_preset = a.formation_preset;
  if (r.drone_type == 0) r.drone_type = a.drone_type;
  if (r.drone_level == 0) r.drone_level = a.drone_level;
  r.dominator_present = a.dominator_present;
  r.dominator_type = a.dominator_type;
  r.dominator_level = a.dominator_level;
  r.dominator_raw_base64 = a.dominator_raw_base64;
}

}  // namespace

void EnrichObservation(Observation* record) {
  if (!record) return;
  if (record->raw_decoded.is_object()) EnrichFromTree(*record);
  EnrichFromArmy(*record);
  ClassifyFormationSource(record);
}

void ClassifyFormationSource(Observation* record) {
  if (!record) return;
  Observation& r = *record;
  r.is_truck = false;
  const std::string cmd = LowerAscii(TrimSpace(r.command));
  const bool alliance_command = cmd.starts_with("push.alliance.march.");
  const bool world_command = cmd.find("world.march") != std::string::npos;
  const bool has_rally = HasRally(r);
  // A power of 0 is not low, so a march without a known power does not become a truck by this
  // rule.
  const bool low_power = r.power >= 1 && r.power <= 99999;
  auto set = [&](const char* source, const char* kind, bool truck = false) {
    r.formation_source = source;
    r.march_kind = kind;
    r.is_truck = truck;
  };
  // A listed target outranks command, team and power. SCOUT_TROOP has no source and falls through,
  // so with 50000 power from a world command and no rally it ends as a truck.
  if (const TargetInfo* t = FindTarget(r.march_target); t && t->source) return set(t->source, t->kind);
  if (r.march_target > 0) {
    // For a target without a listed source, low power means a truck only under a world command and
    // without a rally.
    if (world_command && low_power) return has_rally ? set("rally", "unknown") : set("truck", "truck", true);
    if (has_rally || alliance_command) return set("rally", "unknown");
    return set("march", "unknown");
  }
  // From here on the target is 0 or below, so command, team and power must decide.
  if (alliance_command) return set("rally", cmd == "push.alliance.march.create" ? "rally_lead" : "rally_join");
  if (has_rally) return set("rally", "rally_join");
  if (low_power) return set("truck", "truck", true);
  // A world march with no heroes and 250000 power is taken for a scout; at 5000000 it falls
  // through to an attack.
  if (world_command && r.heroes.empty() && r.power >= 100000 && r.power <= 4999999) return set("scout", "scout");
  set("march", "attack");
}

int FormationSourceRank(std::string_view source) {
  if (source == "march") return 3;
  if (source == "rally") return 2;
  if (source == "truck") return 1;
  return 0;
}

int PowerTrustTier(int64_t target) {
  const TargetInfo* t = FindTarget(target);
  // An unlisted target gets 4, the highest number but not the most trusted: its power is not
  // counted.
  return t ? t->tier : 4;
}

bool ShouldContributePowerHwm(const Observation* r) {
  // Needs an owner and a squad slot from 1 to 4.
  if (!r || r->owner_uid.empty() || r->squad_slot < 1 || r->squad_slot > 4 || r->power <= 0) return false;
  switch (PowerTrustTier(r->march_target)) {
    case 1: return r->power >= 100000;
    case 2:
    case 3: return true;
    default: return false;
  }
}

std::string MarchTargetLabel(int64_t target) {
  if (target <= 0) return {};
  if (const TargetInfo* t = FindTarget(target)) return std::to_string(target) + ": " + t->wire;
  return std::to_string(target);
}

std::string NormalizeAllianceTag(std::string_view tag) {
  while (!tag.empty() && (tag.front() == '[' || tag.front() == ']')) tag.remove_prefix(1);
  while (!tag.empty() && (tag.back() == '[' || tag.back() == ']')) tag.remove_suffix(1);
  // Blanks go after the brackets, so brackets inside outer blanks stay.
  std::string up = UpperTag(TrimSpace(tag));
  if (up.empty()) return up;
  // Cyrillic capital O (U+041E, D0 9E) looks like the Latin O and is typed for the digit 0.
  std::string out;
  for (size_t i = 0; i < up.size(); ++i) {
    // Runs on the upper-cased text, so a small Cyrillic o is caught too.
    if (i + 1 < up.size() && static_cast<unsigned char>(up[i]) == 0xD0 && static_cast<unsigned char>(up[i + 1]) == 0x9E) {
      out += '0';
      ++i;
    } else {
      out += up[i];
    }
  }
  // For this one tag the Latin O is read as 0 as well; in other tags it stays a letter.
  if (out == "KRTO" || out == "KRT0") return "KRT0";
  return out;
}

bool SameAllianceTag(std::string_view observed, std::string_view expected) {
  const std::string a = NormalizeAllianceTag(observed), b = NormalizeAllianceTag(expected);
  // Two empty tags are not the same tag, so marches without an alliance do not match each other.
  return !a.empty() && !b.empty() && a == b;
}

}  // namespace ostvald::observe
