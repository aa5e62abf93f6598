// The board saves at the end of a replay. Each step names the store operation it calls; a
// store without that operation (an older build of the storage module) leaves the board
// unsaved and reports its name instead of failing the whole replay.
#include "base/context.h"
#include "capture/replay.h"

namespace ostvald::capture {
namespace {

// `S` is the store type, a template parameter so that the requires-expressions below check
// which operations this build's store has.
template <typename S>
base::Status saveBoardsWith(S& store, const observe::Decoder& d, std::vector<std::string>& unsaved) {
  const base::Context ctx = base::Context::Background();
#define OSTVALD_BOARD_STEP(Getter, Op, label, context, condition)                                 \
  {                                                                                                \
    const auto value = d.Getter();                                                                 \
    if (condition) {                                                                               \
      if constexpr (requires(S& s, const base::Context& c, const decltype(value)& v) { s.Op(c, v); }) { \
        if (auto st = store.Op(ctx, value); !st) return base::WrapFail(context, std::move(st.error())); \
      } else {                                                                                     \
        unsaved.push_back(label);                                                                  \
      }                                                                                            \
    }                                                                                              \
  }
  OSTVALD_BOARD_STEP(Desert, SaveDesert, "desert", "save desert signup",
                     value.ConfigID != 0 || !value.Participants.empty())
  OSTVALD_BOARD_STEP(Canyon, SaveCanyon, "canyon", "save canyon signup",
                     value.ConfigID != 0 || !value.Participants.empty())
  OSTVALD_BOARD_STEP(VSDays, SaveVSDays, "VS days", "save VS days", !value.empty())
  OSTVALD_BOARD_STEP(MemberList, SaveMemberList, "member list", "save member list", !value.Rows.empty())
  OSTVALD_BOARD_STEP(DonationWeeks, SaveDonationWeeks, "donation weeks", "save donation weeks", !value.empty())
  OSTVALD_BOARD_STEP(League, SaveLeague, "league", "save league",
                     !value.Weeks.empty() || !value.Standings.Rows.empty() || value.Opponent.has_value())
  OSTVALD_BOARD_STEP(Trains, SaveTrains, "trains", "save trains", !value.Trains.empty())
  OSTVALD_BOARD_STEP(Trucks, SaveTrucks, "trucks", "save trucks", !value.Board.empty() || !value.Own.empty())
  OSTVALD_BOARD_STEP(AlliancePower, SaveAlliancePower, "alliance power", "save alliance power", !value.Rows.empty())
  OSTVALD_BOARD_STEP(Skyshark, SaveSkyshark, "skyshark", "save skyshark", !value.Rows.empty())
  OSTVALD_BOARD_STEP(Events, SaveEvents, "events", "save events", !value.Results.empty())
  OSTVALD_BOARD_STEP(Virus, SaveVirus, "virus resistance", "save virus resistance",
                     value.VirusResistance > 0 || value.LabLevel > 0)
  OSTVALD_BOARD_STEP(InitiatorVirus, SaveInitiatorVirus, "initiator virus", "save initiator virus", !value.empty())
#undef OSTVALD_BOARD_STEP
  return base::Ok();
}

}  // namespace

base::Status saveBoards(storage::Store& store, const observe::Decoder& decoder, std::vector<std::string>& unsaved) {
  return saveBoardsWith(store, decoder, unsaved);
}

}  // namespace ostvald::capture
