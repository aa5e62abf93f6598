/*
 * Builds mails in two layers, JSON text for the body and a server object around it, and battle
 * histories straight from structs. A body from MailBody or TrainMailBody goes into the contents of
 * a Mail, MailObject wraps that mail, and SystemMailsReply lists the wrapped mails. The history
 * builders share nothing with the mail path.
 */
#include "support/boards_mails.h"

namespace ostvald::testsupport {

std::string MailBody(const nlohmann::json& obj, const std::vector<int64_t>& dialog_params) {
  // Made an array from the start: a default json value is null, and with no parameters it would be
  // dumped as null instead of [].
  nlohmann::json params = nlohmann::json::array();
  // Numbers become strings here: 7 gives {"text":"7"}.
  for (int64_t p : dialog_params) params.push_back({{"text", std::to_string(p)}});
  return nlohmann::json{{"title", {{"params", params}}}, {"obj", obj}}.dump();
}

std::string TrainMailBody(int64_t owner_uid, const std::string& owner_name, int64_t send_time, int64_t vip_uid,
                          const std::string& vip_name, int64_t vip_type) {
  nlohmann::json obj{{"ownerId", owner_uid}, {"name", owner_name}, {"buyFlag", 1}, {"sendTime", send_time}};
  // The uid alone decides. With 0, a name or type passed along is dropped and the key is absent,
  // not null.
  if (vip_uid != 0) obj["vipInfo"] = {{"uid", vip_uid}, {"name", vip_name}, {"vipType", vip_type}};
  return nlohmann::json{{"obj", obj}}.dump();
}

// The body stays one string under contentsLocal; it is not unpacked into nested objects.
ObjectBuilder MailObject(const Mail& mail) {
  return ObjectBuilder()
      .Put("uid", mail.uid)
      .PutInt("type", mail.type)
      .PutLong("sendTime", mail.send_time)
      .Put("title", mail.title)
      .PutText("contentsLocal", mail.contents);
}

ObjectBuilder SystemMailsReply(const std::vector<Mail>& mails) {
  ArrayBuilder msg;
  for (const Mail& m : mails) msg.AddObject(MailObject(m));
  return ObjectBuilder().PutArray("msg", msg);
}

ObjectBuilder DesertHistoryReply(const std::vector<DesertBattle>& entries) {
  ArrayBuilder list;
  for (const DesertBattle& e : entries) {
    list.AddObject(ObjectBuilder()
                       .PutLong("battleTime", e.battle_time)
                       .PutInt("groupM", int32_t(e.group))
                       .Put("abbr", e.abbr)
                       .Put("name", e.name)
                       .PutInt("server", int32_t(e.server))
                       .PutLong("score", e.score)
                       .Put("enemyAbbr", e.enemy_abbr)
                       .Put("enemyName", e.enemy_name)
                       .PutInt("enemyServer", int32_t(e.enemy_server))
                       .PutLong("enemyScore", e.enemy_score));
  }
  return ObjectBuilder().PutArray("historyArr", list);
}

ObjectBuilder CanyonHistoryReply(const std::vector<CanyonBattle>& entries) {
  ArrayBuilder list;
  for (const CanyonBattle& e : entries) {
    ObjectBuilder o;
    // The two times are tested separately: with both set both are written, with both 0 neither is.
    if (e.battle_time != 0) o.PutLong("battleTime", e.battle_time);
    if (e.create_time != 0) o.PutLong("createTime", e.create_time);
    // Negative leaves the key out, 1 gives true, and 0 or a value above 1 gives false.
    if (e.is_win >= 0) o.PutBool("isWin", e.is_win == 1);
    ArrayBuilder sides;
    for (const CanyonBattleSide& s : e.alliances) {
      sides.AddObject(ObjectBuilder()
                          .Put("abbr", s.abbr)
                          .Put("name", s.name)
                          .Put("allianceId", s.alliance_id)
                          .PutInt("server", int32_t(s.server))
                          .PutLong("score", s.score)
                          .PutInt("side", int32_t(s.side))
                          .PutInt("group", int32_t(s.group)));
    }
    o.PutArray("alliances", sides);
    // The name decides, not the uid: a uid without a name is dropped, while a name with uid 0 is
    // written with that 0.
    if (!e.mvp_name.empty()) o.PutObject("mvp", ObjectBuilder().PutLong("uid", e.mvp_uid).Put("name", e.mvp_name));
    list.AddObject(o);
  }
  return ObjectBuilder().PutArray("result", list);
}

}  // namespace ostvald::testsupport
