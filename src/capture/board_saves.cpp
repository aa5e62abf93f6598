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

// When the live pass saves a board.
enum class LivePass {
  kEvery,        // on every store pass
  kBookkeeping,  // on the bookkeeping cadence
  kElsewhere,    // not here: the live pass saves the VS board through its signature check
};

// One board: the store operation that saves it, or nullopt when the decoder holds nothing
// for it (the record's Carries, which the store applies too).
struct BoardStep {
  const char* context;  // the error context of the replay: "save <context>: <cause>"
  LivePass live;
  std::optional<base::Status> (*save)(Store&, const base::Context&, const Decoder&);
};

template <auto Get, auto Save>
std::optional<base::Status> SaveIfCarried(Store& store, const base::Context& ctx, const Decoder& decoder) {
  auto board = (decoder.*Get)();
  if (!observe::Carries(board)) return std::nullopt;
  return Save(store, ctx, std::move(board));
}

template <typename T>
constexpr auto kSaveBlob = storage::SaveBoard<T>;

// The order is the replay's.
constexpr BoardStep kBoardSteps[] = {
    {"save desert signup", LivePass::kBookkeeping, SaveIfCarried<&Decoder::Desert, storage::SaveDesert>},
    {"save canyon signup", LivePass::kBookkeeping, SaveIfCarried<&Decoder::Canyon, storage::SaveCanyon>},
    {"save VS days", LivePass::kElsewhere, SaveIfCarried<&Decoder::VsDays, storage::SaveVsDays>},
    {"save member list", LivePass::kBookkeeping, SaveIfCarried<&Decoder::MemberList, storage::SaveMemberList>},
    {"save donation weeks", LivePass::kBookkeeping,
     SaveIfCarried<&Decoder::DonationWeeks, storage::SaveDonationWeeks>},
    {"save league", LivePass::kBookkeeping, SaveIfCarried<&Decoder::League, kSaveBlob<observe::LeagueSnapshot>>},
    {"save trains", LivePass::kBookkeeping, SaveIfCarried<&Decoder::Trains, kSaveBlob<observe::TrainsSnapshot>>},
    {"save trucks", LivePass::kBookkeeping, SaveIfCarried<&Decoder::Trucks, kSaveBlob<observe::TrucksSnapshot>>},
    {"save alliance power", LivePass::kBookkeeping,
     SaveIfCarried<&Decoder::AlliancePower, kSaveBlob<observe::AlliancePowerBoard>>},
    {"save skyshark", LivePass::kBookkeeping, SaveIfCarried<&Decoder::Skyshark, kSaveBlob<observe::SkysharkBoard>>},
    {"save events", LivePass::kBookkeeping, SaveIfCarried<&Decoder::Events, storage::SaveEvents>},
    {"save virus resistance", LivePass::kEvery, SaveIfCarried<&Decoder::Virus, storage::SaveVirus>},
    {"save initiator virus", LivePass::kEvery,
     SaveIfCarried<&Decoder::InitiatorVirus, storage::SaveInitiatorVirus>},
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
