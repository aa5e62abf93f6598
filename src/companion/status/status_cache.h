// The status cache: the store snapshot and the alliance boards of the signed-in alliance,
// read by one background refresh at a time and kept ready to send. The parts are rendered
// to JSON when they are loaded, not on every poll: a season holds thousands of current
// formations, and five open pages poll every few seconds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "observe/virus.h"
#include "storage/status_snapshot.h"
#include "storage/store.h"

namespace ostvald::companion {

// The bookkeeping counts that come from the boards (the weekday comes from the clock).
struct BoardCounts {
  int64_t vs_days = 0, vs_rows = 0, vs_weeks = 0, member_rows = 0, donation_weeks = 0, donation_days = 0;
  int64_t league_weeks = 0, league_standings = 0, trains = 0, truck_board = 0, truck_own = 0;
  int64_t power_rows = 0, skyshark_rows = 0, event_results = 0, canyon_rows = 0, desert_rows = 0;
  int64_t initiator_virus_count = 0;
  bool operator==(const BoardCounts&) const = default;
};

// The boards other than the virus data, rendered: the document's fields from "canyon" to
// "skyshark" as `"canyon":{…},"desert":{…},…`, and their counts. The lists that grow with the
// season (the VS weeks, the donation weeks, the event results) are counted only: the page asks
// "/api/list" for their items.
struct RenderedBoards {
  std::string fields;
  BoardCounts counts;
};

// The store snapshot, rendered as the document's "snapshot" value.
struct RenderedSnapshot {
  std::string json;
  bool has_observations = false;  // an observation count above 0 or current formations
};

struct StatusCache {
  std::shared_ptr<const RenderedSnapshot> snapshot;
  std::shared_ptr<const RenderedBoards> boards;
  observe::VirusSnapshot virus;
  std::vector<observe::InitiatorVirusSnapshot> initiator_virus;
  // The four parts above as document fields, written once when the cache is filled and sent
  // as they are by every status answer until the next fill (ComposeAccountData).
  std::shared_ptr<const std::string> account_data;
  // Names this composition for the page, which sends it back with a light poll so that an
  // unchanged one is not sent again; a new number, unique in the process, per composition.
  uint64_t account_data_version = 0;
  // What the parts were read from: the store file and its status version (status_version.h)
  // when the snapshot and when the boards were last read; -1 when unknown.
  std::string store_file;
  int64_t snapshot_version = -1;  // the store's formations counter
  int64_t boards_version = -1;    // the store's boards counter
  // The snapshot carries the figures over every formation (ReadStatusSnapshot), not only its
  // header (ReadStatusHeader, the first fill of a fresh process).
  bool snapshot_counted = false;
};

// The cache's parts as the document's fields `"snapshot":…,"canyon":…,…,"virus":…,
// "initiatorVirus":[…]`, without braces.
std::string AccountDataFields(const RenderedSnapshot& snapshot, const RenderedBoards& boards,
                              const observe::VirusSnapshot& virus,
                              const std::vector<observe::InitiatorVirusSnapshot>& initiator_virus);
// Sets `account_data` from the cache's parts (empty parts where they are missing).
void ComposeAccountData(StatusCache& cache);

// The empty parts, as a signed-out status sends them.
std::shared_ptr<const RenderedSnapshot> EmptySnapshot();
std::shared_ptr<const RenderedBoards> EmptyBoards();

// The full reload: the snapshot and every board; a part that fails to load stays empty.
// `cards` carries the rendered formations from one reload to the next. With `unchanged_boards`
// (the store's boards are those already read) the boards are not read again. With
// `header_only` the snapshot is its header alone, read without decoding a stored line.
StatusCache LoadFullStatus(storage::Store& store, const base::Context& ctx, storage::FormationCards& cards,
                           std::shared_ptr<const RenderedBoards> unchanged_boards = nullptr, bool header_only = false);

// The light reload: the snapshot (its failure is the error) and the virus data. The virus
// snapshot is kept only when it holds something, the initiator list only when not empty;
// `previous` supplies the boards and whatever the reload does not replace.
base::Result<StatusCache> LoadLightStatus(storage::Store& store, const base::Context& ctx,
                                          const StatusCache& previous, storage::FormationCards& cards);

}  // namespace ostvald::companion
