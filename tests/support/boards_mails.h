// Builders of system mails with JSON bodies (event results, the train mail) and of the
// canyon and desert battle history lists, as the game server sends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sfs_encoder.h"

namespace ostvald::testsupport {

// Mail types the decoder reads.
inline constexpr int kDesertResultMail = 109, kExerciseResultMail = 115, kTrainMail = 129,
                     kZombieResultMail = 149, kCanyonResultMail = 181;

struct Mail {
  std::string uid;
  int type = 0;
  int64_t send_time = 0;  // seconds or milliseconds, as the server sends it
  std::string title;
  std::string contents;  // the JSON body text ("contentsLocal")
};

// A mail body: {"title":{"params":[{"text":"N"}…]},"obj":obj}.
std::string MailBody(const nlohmann::json& obj, const std::vector<int64_t>& dialog_params = {});
// The body of a train mail (type 129).
std::string TrainMailBody(int64_t owner_uid, const std::string& owner_name, int64_t send_time, int64_t vip_uid = 0,
                          const std::string& vip_name = "", int64_t vip_type = 0);

ObjectBuilder MailObject(const Mail& mail);
// "push.mail": the parameters are the mail itself.
inline ObjectBuilder PushMail(const Mail& mail) { return MailObject(mail); }
// "push.chat.get.system.mails": {msg: [mail…]}.
ObjectBuilder SystemMailsReply(const std::vector<Mail>& mails);

struct DesertBattle {
  int64_t battle_time = 0;
  int64_t group = 0;  // groupM: 1 = A, 2 = B
  std::string abbr, name;
  int64_t server = 0, score = 0;
  std::string enemy_abbr, enemy_name;
  int64_t enemy_server = 0, enemy_score = 0;
};
// "dragon.battle.history": {historyArr: […]}.
ObjectBuilder DesertHistoryReply(const std::vector<DesertBattle>& entries);

struct CanyonBattleSide {
  std::string abbr, name, alliance_id;
  int64_t server = 0, score = 0, side = 0, group = 0;
};
struct CanyonBattle {
  int64_t battle_time = 0;  // 0 writes "createTime" instead
  int64_t create_time = 0;
  int is_win = -1;  // -1 leaves "isWin" out
  std::vector<CanyonBattleSide> alliances;
  int64_t mvp_uid = 0;
  std::string mvp_name;  // empty leaves "mvp" out
};
// "quarantine.battle.history.list": {result: […]}.
ObjectBuilder CanyonHistoryReply(const std::vector<CanyonBattle>& entries);

}  // namespace ostvald::testsupport
