// The alliance boards a decoder collected, saved to the store. The offline replay saves every
// board and stops at the first error; the live pass saves the two virus boards on every store
// pass and the bookkeeping boards on its cadence, ignoring errors (the next pass saves again).
#include "capture/board_saves.h"

#include "storage/activities_store.h"
#include "storage/bookkeeping.h"

namespace ostvald::capture {
namespace {

using Decoder = observe::Decoder;
using storage::Store;

// One board: whether the decoder holds content for it, and the store operation that saves it.
// `save` returns nullopt when there is nothing to save.
struct BoardStep {
  const char* context;  // the error context of the replay: "save <context>: <cause>"
  bool bookkeeping;     // saved on the live pass's bookkeeping cadence rather than every pass
  std::optional<base::Status> (*save)(Store&, const base::Context&, const Decoder&);
};

// The order is the replay's.
constexpr BoardStep kBoardSteps[] = {
    {"save desert signup", true,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       auto v = d.Desert();
       if (v.config_id == 0 && v.participants.empty()) return std::nullopt;
       return storage::SaveDesert(s, c, std::move(v));
     }},
    {"save canyon signup", true,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       auto v = d.Canyon();
       if (v.config_id == 0 && v.participants.empty()) return std::nullopt;
       return storage::SaveCanyon(s, c, std::move(v));
     }},
    {"save VS days", false,  // the live pass saves the VS board through its signature check
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.VSDays();
       if (v.empty()) return std::nullopt;
       return storage::SaveVSDays(s, c, v);
     }},
    {"save member list", true,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.MemberList();
       if (v.rows.empty()) return std::nullopt;
       return storage::SaveMemberList(s, c, v);
     }},
    {"save donation weeks", true,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.DonationWeeks();
       if (v.empty()) return std::nullopt;
       return storage::SaveDonationWeeks(s, c, v);
     }},
    {"save league", true,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       auto v = d.League();
       if (v.weeks.empty() && v.standings.rows.empty() && !v.opponent.has_value()) return std::nullopt;
       return storage::SaveLeague(s, c, std::move(v));
     }},
    {"save trains", true,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.Trains();
       if (v.trains.empty()) return std::nullopt;
       return storage::SaveTrains(s, c, v);
     }},
    {"save trucks", true,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       auto v = d.Trucks();
       if (v.board.empty() && v.own.empty()) return std::nullopt;
       return storage::SaveTrucks(s, c, std::move(v));
     }},
    {"save alliance power", true,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.AlliancePower();
       if (v.rows.empty()) return std::nullopt;
       return storage::SaveAlliancePower(s, c, v);
     }},
    {"save skyshark", true,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.Skyshark();
       if (v.rows.empty()) return std::nullopt;
       return storage::SaveSkyshark(s, c, v);
     }},
    {"save events", true,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.Events();
       if (v.results.empty()) return std::nullopt;
       return storage::SaveEvents(s, c, v);
     }},
    {"save virus resistance", false,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       auto v = d.Virus();
       if (v.virus_resistance <= 0 && v.lab_level <= 0) return std::nullopt;
       return storage::SaveVirus(s, c, std::move(v));
     }},
    {"save initiator virus", false,
     [](Store& s, const base::Context& c, const Decoder& d) -> std::optional<base::Status> {
       const auto v = d.InitiatorVirus();
       if (v.empty()) return std::nullopt;
       return storage::SaveInitiatorVirus(s, c, v);
     }},
};

bool IsVSStep(const BoardStep& step) { return std::string_view(step.context) == "save VS days"; }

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
  for (const bool bookkeeping_pass : {false, true}) {
    if (bookkeeping_pass && !bookkeeping) break;
    for (const BoardStep& step : kBoardSteps) {
      if (step.bookkeeping != bookkeeping_pass || IsVSStep(step)) continue;
      (void)step.save(store, ctx, decoder);
    }
  }
}

}  // namespace ostvald::capture
