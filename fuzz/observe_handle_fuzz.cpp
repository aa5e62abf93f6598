// Decodes arbitrary bytes as an SFS object and hands it to the decoder under every command
// name it routes, then reads every board back: no reply the server could send may crash,
// hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "observe/decoder.h"
#include "sfs/object.h"

namespace {

constexpr std::string_view kCommands[] = {
    ostvald::observe::kWorldMarchNew,
    ostvald::observe::kWorldMarchGet,
    "get.new.user.info",
    "get.user.info.multi",
    "push.world.march.del",
    "push.world.march.return",
    "push.alliance.march.create",
    "push.alliance.march.refresh",
    "push.alliance.march.remove",
    "al.rank",
    "al.battle.rank.info",
    "get.al.info",
    "al.battle.all.week.vs.info",
    "get.alliance.duel.group.info",
    "push.mail",
    "push.chat.get.system.mails",
    "alliance.train.info",
    "train.list",
    "train.data",
    "push.train.data",
    "train.send",
    "rank.get",
    "al.search",
    "alliance.challenge.new.damage.rank",
    "dragon.activity.info",
    "dragon.battle.history",
    "get.dragon.battle.times",
    "dragon.assign.player.info",
    "dragon.operate.log",
    "dragon.apply.battle",
    "init",
    "get.battle.team.info",
    "push.batch.effect.change",
    "push.light.house.simple.info",
    "quarantine.act.info",
    "quarantine.act.player.list",
    "quarantine.battle.history.list",
    "quarantine.commander.list",
    "quarantine.operate.log.list",
    "unknown.command",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostvald;
  base::Result<sfs::SfsObject> obj = sfs::DecodeObject({data, size});
  if (!obj) return 0;
  std::ostringstream out;
  observe::Decoder decoder(&out, "7001", "a1b2c3d4e5f60718");
  for (std::string_view command : kCommands) (void)decoder.Handle(command, *obj);
  // A second round sees the state the first one left, as a long session would.
  for (std::string_view command : kCommands) (void)decoder.Handle(command, *obj);
  (void)decoder.Identity();
  (void)decoder.MemberList();
  (void)decoder.DonationWeeks();
  (void)decoder.VsDays();
  (void)decoder.AlliancePower();
  (void)decoder.Skyshark();
  (void)decoder.Canyon();
  (void)decoder.Desert();
  (void)decoder.Events();
  (void)decoder.League();
  (void)decoder.Trains();
  (void)decoder.Trucks();
  (void)decoder.Virus();
  (void)decoder.InitiatorVirus();
  return 0;
}
