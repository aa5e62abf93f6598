// The snapshot as the status page receives it: the counts and the two formation lists of
// TakeSnapshot, with every formation in its card form, the fields the page draws and nothing
// else (no raw trees, skills, paths or base64 blobs). A stored line is decoded and its card
// rendered once; the caller keeps the cards between reads, so a reload decodes only the
// observations that became current or season-best since the last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "observe/observation.h"
#include "storage/season_lists.h"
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

// Reads the snapshot and what the rally view counts over its two lists ("rally": the squads,
// their players and their sources per slot, for every current formation and for the season's),
// decoding the stored line of every formation not in `cards`. The lists themselves are read a
// page at a time (ReadFormationPage). `cards`
// supplies the cards already rendered and is left holding exactly those of this snapshot.
// The header fields are best effort as in TakeSnapshot; a failed list read is the error.
base::Result<StatusSnapshot> ReadStatusSnapshot(Store& store, const base::Context& ctx, FormationCards& cards);

// The snapshot's header alone (identity, counts, season marker, and "pending": true), from the
// tables without decoding a stored line: what a freshly started companion shows at once while
// ReadStatusSnapshot runs in the background.
base::Result<StatusSnapshot> ReadStatusHeader(Store& store, const base::Context& ctx);

// Where a warm-up of the formation cards stands between its units of work.
struct CardWarmup {
  bool listed = false;           // `ids` holds the formations' observations
  std::vector<std::string> ids;  // the observations whose cards were missing when listed
  size_t next = 0;               // the first of `ids` not rendered yet
};

// Renders into `cards` the cards of the current and season formations it lacks, for about
// `budget` or until `give_way` says another read waits for the store; true once it holds every
// one. A refresh calls it in short units of work, with the same `warmup` each time, so that a
// season of stored lines is decoded without keeping the store from the page's own reads, and
// ReadStatusSnapshot then finds every card ready.
base::Result<bool> WarmFormationCards(Store& store, const base::Context& ctx, FormationCards& cards,
                                      CardWarmup& warmup, std::chrono::milliseconds budget,
                                      const std::function<bool()>& give_way = {});

// One page of the rally view's squads.
struct FormationPage {
  int64_t total = 0;    // owners in the whole list
  int64_t rows = 0;     // squads in the whole list
  std::string items;    // the page's cards, a JSON array
  FormationCards cards; // the page's cards by observation id, to keep for the next reads
};

// The current formations (or with `season` the rows the rally view lists with its season
// filter on), grouped by owner, the groups ordered by their newest sighting; `range` counts
// owners, and only the page's stored lines not in `known` are decoded.
base::Result<FormationPage> ReadFormationPage(Store& store, const base::Context& ctx, const FormationCards& known,
                                              bool season, PageRange range);

}  // namespace ostvald::storage
