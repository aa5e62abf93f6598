/*
 * Turns a StatusView into the JSON text of one status answer and derives the capture label and the
 * stopping flag from the capture's state. StatusDocumentParts writes the fields in order and, when
 * account fields are sent, splits the text in three so that the composed middle can be shared
 * between answers. The parts are valid JSON only when joined in order, since the first opens the
 * object and the last closes it. What a request may see hangs on with_account, which is tested at
 * each group of account fields. With it set, the view must hold boards, and also a snapshot when
 * no composed text is supplied.
 */
#include "companion/status/status_document.h"

#include <algorithm>

#include "assets/heroes.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "observe/game_calendar.h"
#include "observe/virus.h"
#include "platform/npcap.h"
#include "companion/companion_app.h"
#include "companion/service/version.h"

namespace ostvald::companion {
namespace {

void WriteLive(base::JsonWriter& w, const capture::TickDiag& d, bool with_error) {
  // The view is const and may not be changed, so the error is cleared in a copy.
  capture::TickDiag copy = d;
  if (!with_error) copy.last_error.clear();
  w.Raw(capture::TickDiagJson(copy));
}

void WriteBookkeeping(base::JsonWriter& w, const StatusView& v) {
  // The board counts come from the rendered boards even when the account fields were composed
  // earlier, so v.boards may not be null here. The virus figures and the length of the initiator
  // list are taken from the view itself.
  const BoardCounts& c = v.boards->counts;
  w.BeginObject()
      .Field("vsDays", c.vs_days)
      .Field("vsRows", c.vs_rows)
      .Field("vsWeeks", c.vs_weeks)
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

// The hero catalogue of the full document: keyed by the id in decimal, each the
// hero record; the page names the heroes of the formations from it.
void WriteHeroCatalog(base::JsonWriter& w) {
  w.BeginObject();
  for (const auto& [id, hero] : assets::HeroCatalog()) {
    // JSON keys are text while the id field stays a number: hero 40010 gets the key "40010" and
    // the id 40010.
    w.Key(std::to_string(id));
    w.BeginObject().Field("id", hero.id).Field("name", hero.name).Field("class", hero.hero_class).EndObject();
  }
  w.EndObject();
}

}  // namespace

#ifdef _WIN32
const char* const kSystemName = "windows";
#else
const char* const kSystemName = "linux";
#endif

// The first rule that matches wins, so the order carries meaning. A phase left over from an ended
// capture is hidden by "Stopped", and a phase of a running one hides readiness. Waiting for the
// login matters only while the game runs: ready and waiting without the game falls through to the
// last label.
std::string CaptureLabel(bool active, const std::string& phase, bool ready, bool waiting_identity,
                         bool game_running) {
  if (!active) return "Stopped";
  if (!phase.empty()) return phase;
  if (!ready) return "Initializing capture";
  if (waiting_identity && game_running) return "Game traffic — waiting for login verification";
  if (game_running) return "Capturing — Ostvald running";
  return "Ready — Open Ostvald now";
}

// The phase is matched by parts of words in lower case, so "Finalizing…" counts through "final"
// and "Capture complete" does not count. Rewording a phase text can therefore change this flag.
bool CaptureStopping(bool stopping, bool active, const std::string& phase) {
  if (stopping) return true;
  if (!active) return false;
  const std::string p = base::LowerAscii(phase);
  return p.find("stop") != std::string::npos || p.find("final") != std::string::npos ||
         p.find("replay") != std::string::npos;
}

// Writes a value without a key, so the caller names it first. The two allianceId fields are
// separate: one is the user's, the other the observer's.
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

// Returns three parts when account fields are sent, and a single one when the request has no
// account or the page already holds them.
std::vector<std::shared_ptr<const std::string>> StatusDocumentParts(const StatusView& v) {
  std::vector<std::shared_ptr<const std::string>> parts;
  base::JsonWriter w;
  w.BeginObject();
  w.Field("appName", kAppName);
  w.Field("mode", kMode);
  w.Field("version", Normalize(Version()));
  w.Field("channel", Channel());
  w.Key("update");
  WriteUpdateInfo(w, v.update);
  w.Field("npcap", v.npcap_installed ? "Installed" : "Missing");
  w.Field("platform", kSystemName);
  w.Field("captureLibrary", platform::npcap::kLibraryTitle);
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
  w.Field("startedAt", base::FormatRfc3339Nano(v.started_at));
  w.Field("packetTransmit", "Absent");
  if (v.with_account) {
    // The prompt to sign in is no longer true once a session is held, however it was gained.
    w.Field("message", v.logged_in && v.message == kSignInMessage ? std::string() : v.message);
    w.Field("error", v.last_error);
    w.Field("rawPath", v.raw_path);
    w.Field("dataDir", v.data_dir);
    w.Key("bookkeeping");
    WriteBookkeeping(w, v);
    // Version 0 means the fields are composed for this answer alone, so there is no number the
    // page could send back.
    if (v.account_data_version != 0) w.Field("accountDataVersion", v.account_data_version);
    // The page asks for the week and event lists again when this changes.
    w.Field("boardsVersion", v.boards_version);
    // And the page of squads when this changes.
    w.Field("formationsVersion", v.formations_version);
    // Both conditions are needed: the flag without composed text still sends the fields.
    if (v.account_data && v.account_data_unchanged) {
      w.Field("accountDataUnchanged", true);
    } else {
      // The account fields sit between two parts written here; the writer's own text has just
      // ended a value, so the next part starts with the separating comma.
      parts.push_back(std::make_shared<const std::string>(w.Take() + ","));
      // Shares the pointer when the text exists, so a large account text is not copied for each
      // answer.
      parts.push_back(v.account_data ? v.account_data
                                     : std::make_shared<const std::string>(AccountDataFields(
                                           *v.snapshot, *v.boards, v.virus, v.initiator_virus)));
      // The text so far has been taken out with its object still open. The fresh writer needs an
      // opening brace of its own to accept keys, and that brace is cut off again below.
      w = base::JsonWriter();
      w.BeginObject();
    }
    w.Key("captureDevices");
    WriteCaptureDevices(w, v.devices);
  }
  w.Key("auth").BeginObject().Field("loggedIn", v.logged_in);
  if (v.with_account) {
    w.Key("user");
    WriteAuthorizedUser(w, v.user);
    w.Field("expiresAt", base::FormatRfc3339Nano(v.session_until));
    w.Field("autoSync", v.auto_sync);
    w.Field("lastSync", v.last_sync);
    // The key is left out altogether when there is no outage.
    if (!v.service_outage.empty()) w.Field("serviceOutage", v.service_outage);
  }
  w.EndObject();
  w.Key("setup");
  WriteSetupStatus(w, v.setup);
  // A light answer leaves out the catalogue, so the page has to keep it from a full one.
  if (v.with_account && !v.light) {
    w.Key("heroCatalog");
    WriteHeroCatalog(w);
  }
  // Closes the document's object, whichever writer opened it: after a split, {"captureDevices":…}
  // becomes ,"captureDevices":…} and its last brace matches the first part's opening one.
  w.EndObject();
  std::string tail = w.Take();
  // A continuation opened with "{" of its own writer: it goes on after a comma instead.
  if (!parts.empty()) tail = "," + tail.substr(1);
  parts.push_back(std::make_shared<const std::string>(std::move(tail)));
  return parts;
}

std::string StatusDocument(const StatusView& v) {
  std::string out;
  // Copies every part, the shared account text included; sending the parts one by one avoids that.
  for (const auto& part : StatusDocumentParts(v)) out += *part;
  return out;
}

}  // namespace ostvald::companion
