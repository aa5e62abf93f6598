/*
 * Turns a filled StatusView into the JSON text of the status document. The label helpers condense
 * raw capture state into the wording and the stopping flag that ApiStatus stores in the view
 * beforehand. Whether the caller presented the token decides how much is written: without it,
 * messages, paths, boards, devices and user details are left out. Snapshot and boards arrive as
 * rendered text and are inserted as they are.
 */
#include "companion/status_document.h"

#include <algorithm>

#include "base/json_writer.h"
#include "observe/game_calendar.h"
#include "observe/virus.h"
#include "companion/companion_app.h"
#include "companion/version.h"

namespace ostvald::companion {
namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters: passing a negative char to tolower is undefined, and
  // UTF-8 text contains such bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Works on a copy so that the error text can be blanked for callers without the token while the
// view keeps it.
void WriteLive(base::JsonWriter& w, const capture::TickDiag& d, bool with_error) {
  capture::TickDiag copy = d;
  if (!with_error) copy.last_error.clear();
  w.Raw(capture::TickDiagJSON(copy));
}

// Board figures were counted at rendering time, the virus figures come from the view itself. The
// boards pointer is used unchecked, so the view must hold at least EmptyBoards.
void WriteBookkeeping(base::JsonWriter& w, const StatusView& v) {
  const BoardCounts& c = v.boards->counts;
  w.BeginObject()
      .Field("vsDays", c.vs_days)
      .Field("vsRows", c.vs_rows)
      .Field("memberRows", c.member_rows)
      .Field("donationWeeks", c.donation_weeks)
      .Field("donationDays", c.donation_days)
      .Field("leagueWeeks", c.league_weeks)
      .Field("leagueStandings", c.league_standings)
      .Field("trains", c.trains)
      .Field("truckBoard", c.truck_board)
      .Field("truckOwn", c.truck_own)
      .Field("powerRows", c.power_rows)
      .Field("skysharkRows", c.skyshark_rows)
      .Field("eventResults", c.event_results)
      .Field("canyonRows", c.canyon_rows)
      .Field("desertRows", c.desert_rows)
      .Field("virusResistance", v.virus.virus_resistance)
      .Field("labLevel", v.virus.lab_level)
      .Field("initiatorVirusCount", int64_t(v.initiator_virus.size()))
      .Field("gameWeekday", int64_t(v.game_weekday))
      .Field("gameWeekdayName", observe::WeekdayName(v.game_weekday))
      .EndObject();
}

// The hero catalogue of the full document; filled by the images module when it is built.
void WriteHeroCatalog(base::JsonWriter& w) { w.BeginObject().EndObject(); }

}  // namespace

// The first matching case wins, so the order carries meaning: an inactive capture reads "Stopped"
// even if a phase text remains, and a phase text hides the readiness cases. An active, ready
// capture that waits for an identity while the game is not running falls through to the last line.
std::string CaptureLabel(bool active, const std::string& phase, bool ready, bool waiting_identity,
                         bool game_running) {
  if (!active) return "Stopped";
  if (!phase.empty()) return phase;
  if (!ready) return "Initializing capture";
  if (waiting_identity && game_running) return "Game traffic — waiting for login verification";
  if (game_running) return "Capturing — Ostvald running";
  return "Ready — Open Ostvald now";
}

// An explicit request to stop wins at once. Otherwise only an active capture can be stopping,
// judged by words in its phase.
bool CaptureStopping(bool stopping, bool active, const std::string& phase) {
  if (stopping) return true;
  if (!active) return false;
  const std::string p = Lower(phase);
  // These are substring matches, so rewording a phase can change the result: "Finalizing capture"
  // matches through "final" and gives true.
  return p.find("stop") != std::string::npos || p.find("final") != std::string::npos ||
         p.find("replay") != std::string::npos;
}

// Two alliance ids are written on purpose at different levels: the outer one belongs to the
// account, the nested one to the observer.
void WriteAuthorizedUser(base::JsonWriter& w, const syncclient::AuthorizedUser& u) {
  w.BeginObject().Field("id", u.id).Field("rank", u.rank).Field("admin", u.admin).Field("allianceId", u.alliance_id);
  w.Key("observer")
      .BeginObject()
      .Field("uid", u.observer.uid)
      .Field("server", u.observer.server)
      .Field("allianceId", u.observer.alliance_id)
      .Field("allianceTag", u.observer.alliance_tag)
      .EndObject();
  w.EndObject();
}

// Needs non-null snapshot and boards whenever with_account is set; ApiStatus puts the empty ones
// in first.
std::string StatusDocument(const StatusView& v) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("appName", kAppName);
  w.Field("mode", kMode);
  w.Field("version", Normalize(Version()));
  w.Field("channel", Channel());
  w.Key("update");
  WriteUpdateInfo(w, v.update);
  w.Field("npcap", v.npcap_installed ? "Installed" : "Missing");
  w.Field("game", v.game);
  w.Field("gameCheckError", v.game_check_error);
  w.Field("companionInstances", int64_t(v.companion_instances));
  w.Field("capture", v.capture_label);
  w.Field("captureReady", v.capture_ready);
  w.Field("capturePhase", v.capture_phase);
  w.Key("live");
  WriteLive(w, v.live, v.with_account);
  w.Field("active", v.active);
  w.Field("stopping", v.stopping);
  w.Field("startedAt", base::FormatRFC3339Nano(v.started_at));
  w.Field("packetTransmit", "Absent");
  if (v.with_account) {
    w.Field("message", v.message);
    w.Field("error", v.last_error);
    w.Field("rawPath", v.raw_path);
    // The snapshot is a complete JSON value, so it follows its key unchanged.
    w.Key("snapshot").Raw(v.snapshot->json);
    w.Key("bookkeeping");
    WriteBookkeeping(w, v);
    // No key precedes this text because it already consists of key and value pairs. A braced
    // object here would break the document.
    w.Raw(v.boards->fields.empty() ? "" : v.boards->fields);
    w.Key("virus");
    observe::WriteJSON(w, v.virus);
    w.Key("initiatorVirus").BeginArray();
    for (const auto& r : v.initiator_virus) observe::WriteJSON(w, r);
    w.EndArray();
    w.Key("captureDevices");
    WriteCaptureDevices(w, v.devices);
  }
  // The login flag goes to callers without the token as well; the account details inside the same
  // object do not.
  w.Key("auth").BeginObject().Field("loggedIn", v.logged_in);
  if (v.with_account) {
    w.Key("user");
    WriteAuthorizedUser(w, v.user);
    w.Field("expiresAt", base::FormatRFC3339Nano(v.session_until));
    w.Field("autoSync", v.auto_sync);
    w.Field("lastSync", v.last_sync);
  }
  w.EndObject();
  w.Key("setup");
  WriteSetupStatus(w, v.setup);
  // Light polls skip the catalogue, so a page has to take it from a full one.
  if (v.with_account && !v.light) {
    w.Key("heroCatalog");
    WriteHeroCatalog(w);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace ostvald::companion
