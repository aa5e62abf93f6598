// The snapshot as the status page receives it: the counts and the two formation lists of
// TakeSnapshot, with every formation in its card form, the fields the page draws and nothing
// else (no raw trees, skills, paths or base64 blobs). A stored line is decoded and its card
// rendered once; the caller keeps the cards between reads, so a reload decodes only the
// observations that became current or season-best since the last one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "observe/observation.h"
#include "storage/store.h"

namespace ostvald::storage {

// One formation's card. `json` is a JSON object without the fields that depend on other rows
// (the HQ level, which may come from the player row, and the confirmed peak); they are added
// when the list is written.
struct FormationCard {
  std::string json;
  std::string owner_uid;
  int64_t squad_slot = 0;
  // The HQ level of the stored line, else the player's stored one, else the one the line's
  // decoded tree gives: the order of the snapshot's conversion.
  int64_t line_hq_level = 0;
  int64_t tree_hq_level = 0;
  std::string formation_source;
};

// The cards by observation id, carried from one read to the next.
using FormationCards = std::unordered_map<std::string, std::shared_ptr<const FormationCard>>;

// The card of an observation as its stored line reads back, before enrichment.
FormationCard MakeFormationCard(observe::Observation o);

struct StatusSnapshot {
  std::string json;               // the "snapshot" value of the status document
  bool has_observations = false;  // an observation count above 0 or current formations
};

// Reads the snapshot (no limit) and writes it with the card form of each formation. `cards`
// supplies the cards already rendered and is left holding exactly those of this snapshot.
// The header fields are best effort as in TakeSnapshot; a failed list read is the error.
base::Result<StatusSnapshot> ReadStatusSnapshot(Store& store, const base::Context& ctx, FormationCards& cards);

}  // namespace ostvald::storage
