// The alliance boards a decoder collected, saved to the store. The offline replay saves every
// board and stops at the first error; the live pass saves the two virus boards on every store
// pass and the bookkeeping boards on its cadence, ignoring errors (the next pass saves again).
#include "capture/board_saves.h"

#include <algorithm>

#include "storage/activities_store.h"
#include "storage/bookkeeping.h"

namespace ostvald::capture {
namespace {

using Decoder = observe::Decoder;
using storage::Store;

// When the live pass saves a board.
enum class LivePass {
  kEvery,        // on every store pass
  kBookkeeping,  // on the bookkeeping cadence
  kElsewhere,    // not here: the live pass saves the VS board through its signature check
};

// One board: whether the decoder holds content for it (the record's Carries, which the store
// applies too), and the store operation that saves it. `save` returns nullopt when there is
// nothing to save.
struct BoardStep {
  const char* context;  // the error context of the replay: "save <context>: <cause>"
  LivePass live;
  std::optional<base::Status> (*save)(Store&, const base::Context&, const Decoder&);
};

// The order is the replay's.
constexpr BoardStep kBoardSteps[] = {
    {"save desert signup", LivePass::kBookkeeping,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       auto v = d.Desert();
       if (!observe::Carries(v)) return std::nullopt;
       return storage::SaveDesert(s, c, std::move(v));
     }},
    {"save canyon signup", LivePass::kBookkeeping,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       auto v = d.Canyon();
       if (!observe::Carries(v)) return std::nullopt;
       return storage::SaveCanyon(s, c, std::move(v));
     }},
    {"save VS days", LivePass::kElsewhere,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.VSDays();
       if (v.empty()) return std::nullopt;
       return storage::SaveVSDays(s, c, v);
     }},
    {"save member list", LivePass::kBookkeeping,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.MemberList();
       if (!observe::Carries(v)) return std::nullopt;
       return storage::SaveMemberList(s, c, v);
     }},
    {"save donation weeks", LivePass::kBookkeeping,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.DonationWeeks();
       if (v.empty()) return std::nullopt;
       return storage::SaveDonationWeeks(s, c, v);
     }},
    {"save league", LivePass::kBookkeeping,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       auto v = d.League();
       if (!observe::Carries(v)) return std::nullopt;
       return storage::SaveLeague(s, c, std::move(v));
     }},
    {"save trains", LivePass::kBookkeeping,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.Trains();
       if (!observe::Carries(v)) return std::nullopt;
       return storage::SaveTrains(s, c, v);
     }},
    {"save trucks", LivePass::kBookkeeping,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       auto v = d.Trucks();
       if (!observe::Carries(v)) return std::nullopt;
       return storage::SaveTrucks(s, c, std::move(v));
     }},
    {"save alliance power", LivePass::kBookkeeping,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.AlliancePower();
       if (!observe::Carries(v)) return std::nullopt;
       return storage::SaveAlliancePower(s, c, v);
     }},
    {"save skyshark", LivePass::kBookkeeping,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.Skyshark();
       if (!observe::Carries(v)) return std::nullopt;
       return storage::SaveSkyshark(s, c, v);
     }},
    {"save events", LivePass::kBookkeeping,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.Events();
       if (!observe::Carries(v)) return std::nullopt;
       return storage::SaveEvents(s, c, v);
     }},
    {"save virus resistance", LivePass::kEvery,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       auto v = d.Virus();
       if (!observe::Carries(v)) return std::nullopt;
       return storage::SaveVirus(s, c, std::move(v));
     }},
    {"save initiator virus", LivePass::kEvery,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.InitiatorVirus();
       if (std::ranges::none_of(v, [](const auto& r) { return observe::Carries(r); })) return std::nullopt;
       return storage::SaveInitiatorVirus(s, c, v);
     }},
};

}  // namespace

base::Status SaveBoards(Store& store, const Decoder& decoder) {
  const base::Context ctx = base::Context::Background();
  for (const BoardStep& step : kBoardSteps) {
    auto st = step.save(store, ctx, decoder);
    if (st && !*st) return base::WrapFail(step.context, std::move(st->error()));
  }
  return base::Ok();
}

void SaveLiveBoards(Store& store, const Decoder& decoder, bool bookkeeping) {
  const base::Context ctx = base::Context::Background();
  // The virus boards first, then the bookkeeping ones when they are due.
  for (const LivePass pass : {LivePass::kEvery, LivePass::kBookkeeping}) {
    if (pass == LivePass::kBookkeeping && !bookkeeping) break;
    for (const BoardStep& step : kBoardSteps) {
      if (step.live != pass) continue;
      (void)step.save(store, ctx, decoder);
    }
  }
}

}  // namespace ostvald::capture
