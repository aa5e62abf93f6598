// The status document's rules as tables: the capture label, the stopping flag, and which keys
// a document holds with and without the session token.
#include <set>

#include <gtest/gtest.h>

#include "assets/heroes.h"
#include "base/json_read.h"
#include "companion/status/status_document.h"

namespace ostvald::companion {
namespace {

// The rows reach each return of CaptureLabel. The first has a phase and all flags set but no
// active capture, which proves that "Stopped" comes before everything else.
TEST(CaptureLabel, FollowsActivePhaseReadinessGameAndLogin) {
  struct Case {
    bool active;
    std::string phase;
    bool ready, waiting_identity, game_running;
    std::string want;
  } cases[] = {
      {false, "Ready — Open Ostvald now", true, true, true, "Stopped"},
      {true, "Finalizing decoded observations…", true, false, true, "Finalizing decoded observations…"},
      {true, "", false, false, true, "Initializing capture"},
      {true, "", true, true, true, "Game traffic — waiting for login verification"},
      {true, "", true, true, false, "Ready — Open Ostvald now"},  // a failed game check counts as not running
      {true, "", true, false, true, "Capturing — Ostvald running"},
      {true, "", true, false, false, "Ready — Open Ostvald now"},
  };
  for (const Case& c : cases) {
    // The inputs are printed with a failure, since the line number alone would not tell which row
    // failed.
    EXPECT_EQ(CaptureLabel(c.active, c.phase, c.ready, c.waiting_identity, c.game_running), c.want)
        << c.active << " '" << c.phase << "' " << c.ready << c.waiting_identity << c.game_running;
  }
}

// Each of the three word parts has a row of its own, and the upper-case one covers the change to
// lower case. The "Finalizing" text appears twice with only the active flag changed, so a phase
// left from an ended capture must not count.
TEST(CaptureStopping, SetByStopOrByAStoppingPhaseOfARunningCapture) {
  struct Case {
    bool stopping, active;
    std::string phase;
    bool want;
  } cases[] = {
      {true, false, "", true},
      {false, true, "Finalizing decoded observations…", true},
      {false, true, "Stopping Npcap capture…", true},
      {false, true, "REPLAYING the capture", true},
      {false, false, "Finalizing decoded observations…", false},
      {false, true, "Ready — Open Ostvald now", false},
      {false, true, "Capture complete", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CaptureStopping(c.stopping, c.active, c.phase), c.want) << c.phase;
}

// Collects the keys of one level; nested objects need a call of their own. Comparing sets ignores
// the order in which the writer put the fields.
std::set<std::string> Keys(const base::Json& j) {
  std::set<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
  return keys;
}

// Fills the account texts even when with_account is false, so leaving them out is the writer's
// doing and not the result of an empty view. The snapshot and the boards are set because the
// writer dereferences them. account_data stays null and its version 0, so the fields are composed
// per answer and no accountDataVersion appears.
StatusView FilledView(bool with_account, bool light) {
  StatusView v;
  v.with_account = with_account;
  v.light = light;
  v.game = "Not Running";
  v.capture_label = "Stopped";
  v.live.last_error = "live decode issue";
  v.message = "a message";
  v.last_error = "an error";
  v.raw_path = "/data/raw/ostvald-x.pcap";
  v.data_dir = "/home/officer/.local/share/quorvan-companion";
  v.user.id = "u1";
  v.user.rank = "R4";
  v.last_sync = "Synced 3 formations";
  v.snapshot = EmptySnapshot();
  v.boards = EmptyBoards();
  v.game_weekday = 3;
  return v;
}

// Builds the full, the open and the light document from the same values, so differences between
// them come from the two flags alone.
TEST(StatusDocument, AccountDataOnlyWithTheToken) {
  auto full = base::ParseJson(StatusDocument(FilledView(true, false)));
  auto open = base::ParseJson(StatusDocument(FilledView(false, false)));
  auto light = base::ParseJson(StatusDocument(FilledView(true, true)));
  // Parsing also checks the joints between the parts: a missing comma or a doubled brace would
  // fail here.
  ASSERT_TRUE(full && open && light);

  // The keys any request may see. The sets are compared for equality, so a new key in the writer
  // fails the test until it is listed here or among the account keys.
  const std::set<std::string> always = {"appName",  "mode",         "version",      "channel",    "update",
                                        "npcap",    "game",         "gameCheckError", "companionInstances",
                                        "capture",  "captureReady", "capturePhase", "live",       "active",
                                        "stopping", "startedAt",    "packetTransmit", "auth",     "setup",
                                        "platform", "captureLibrary"};
  const std::set<std::string> account = {
      "message", "error",  "rawPath",  "dataDir",        "snapshot",       "bookkeeping", "boardsVersion", "formationsVersion",
      "canyon",  "desert", "vsDays",   "members",        "league",         "trains",      "trucks",
      "power",   "skyshark", "virus",  "initiatorVirus", "captureDevices", "heroCatalog"};
  std::set<std::string> with_token = always;
  with_token.insert(account.begin(), account.end());
  EXPECT_EQ(Keys(*full), with_token);
  EXPECT_EQ(Keys(*open), always);
  std::set<std::string> light_keys = with_token;
  // The hero catalogue is the one key a light answer lacks; everything else must still be there.
  light_keys.erase("heroCatalog");
  EXPECT_EQ(Keys(*light), light_keys);

  // serviceOutage is missing from the expected keys because the view leaves it empty.
  EXPECT_EQ(Keys((*full)["auth"]), (std::set<std::string>{"loggedIn", "user", "expiresAt", "autoSync", "lastSync"}));
  EXPECT_EQ(Keys((*open)["auth"]), std::set<std::string>{"loggedIn"});
  EXPECT_EQ((*full)["live"]["lastError"], "live decode issue");
  // With the error cleared the key itself must be gone, not merely blank.
  EXPECT_FALSE((*open)["live"].contains("lastError"));
  // The key set is complete even though all boards are empty: counts of 0 are written, not left
  // out.
  EXPECT_EQ(Keys((*full)["bookkeeping"]),
            (std::set<std::string>{"vsDays", "vsRows", "vsWeeks", "memberRows", "donationWeeks", "donationDays", "leagueWeeks",
                                   "leagueStandings", "trains", "truckBoard", "truckOwn", "powerRows", "skysharkRows",
                                   "eventResults", "canyonRows", "desertRows", "virusResistance", "labLevel",
                                   "initiatorVirusCount", "gameWeekday", "gameWeekdayName"}));
  // Follows from game_weekday 3 in FilledView.
  EXPECT_EQ((*full)["bookkeeping"]["gameWeekdayName"], "Wed");
  // The whole hero catalogue, keyed by id in decimal (the map keys come out sorted byte-wise).
  ASSERT_EQ((*full)["heroCatalog"].size(), assets::HeroCatalog().size());
  // The name is looked up in the catalogue, while the id and the class are fixed here; a changed
  // class for this hero would fail the test.
  EXPECT_EQ((*full)["heroCatalog"]["40010"], (base::Json{{"id", 40010}, {"name", assets::LookupHero(40010).name}, {"class", "tank"}}));
  EXPECT_EQ((*full)["snapshot"]["observationCount"], 0);
  // started_at is never set in the view, and a default time prints as the first instant of year 1.
  EXPECT_EQ((*full)["startedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*full)["packetTransmit"], "Absent");
  // The page names the system's own capture library and shows the real data folder.
#ifdef _WIN32
  EXPECT_EQ((*open)["platform"], "windows");
  EXPECT_EQ((*open)["captureLibrary"], "Npcap");
#else
  EXPECT_EQ((*open)["platform"], "linux");
  EXPECT_EQ((*open)["captureLibrary"], "libpcap");
#endif
  EXPECT_EQ((*full)["dataDir"], "/home/officer/.local/share/quorvan-companion");
  // No account text leaks into the open document under another key.
  const std::string open_text = StatusDocument(FilledView(false, false));
  // Searches the raw text, because the key sets above do not look inside nested values. The id is
  // searched with its quotes, so that it matches a whole JSON string and not two characters inside
  // another word.
  for (const char* secret : {"a message", "an error", "ostvald-x.pcap", "Synced 3", "live decode issue", "\"u1\"", "/home/officer"})
    EXPECT_EQ(open_text.find(secret), std::string::npos) << secret;
}

// The account fields composed once and shared: the same document as when composed per answer,
// and left out (with the flag) only for a light poll that already holds that version.
TEST(StatusDocument, SharedAccountFieldsAndTheUnchangedLightAnswer) {
  // The virus parts keep their defaults, as in FilledView, so both ways of composing start from
  // equal data.
  StatusCache cache;
  cache.snapshot = EmptySnapshot();
  cache.boards = EmptyBoards();
  ComposeAccountData(cache);
  // The writer leaves out the version field for 0, so a composed cache must never carry it.
  ASSERT_NE(cache.account_data_version, 0u);

  // The pointer and the version are copied at the time of the call, so a later composition of the
  // cache does not alter a view built earlier.
  auto view = [&cache](bool light, bool unchanged) {
    StatusView v = FilledView(true, light);
    v.account_data = cache.account_data;
    v.account_data_version = cache.account_data_version;
    v.account_data_unchanged = unchanged;
    return v;
  };
  auto composed_here = base::ParseJson(StatusDocument(FilledView(true, false)));
  auto shared = base::ParseJson(StatusDocument(view(false, false)));
  auto unchanged = base::ParseJson(StatusDocument(view(true, true)));
  ASSERT_TRUE(composed_here && shared && unchanged);
  base::Json expected = *composed_here;
  // The version is the single difference expected: the view composed per answer has version 0 and
  // so no such key. Everything else must match field by field.
  expected["accountDataVersion"] = cache.account_data_version;
  EXPECT_EQ(*shared, expected);

  EXPECT_EQ((*unchanged)["accountDataUnchanged"], true);
  EXPECT_EQ((*unchanged)["accountDataVersion"], cache.account_data_version);
  // A sample from each source of the composed text: the snapshot, the boards and the two virus
  // parts.
  for (const char* key : {"snapshot", "canyon", "members", "virus", "initiatorVirus"})
    EXPECT_FALSE(unchanged->contains(key)) << key;
  // The counts and messages change independently of the composed fields, so they are sent even
  // when those are left out.
  for (const char* key : {"bookkeeping", "message", "captureDevices", "auth", "setup"}) EXPECT_TRUE(unchanged->contains(key)) << key;

  // Nothing in the cache has changed, yet the number must. A version names one composition and
  // says nothing about whether two texts are equal; the parsed document still holds the earlier
  // number to compare with.
  ComposeAccountData(cache);
  EXPECT_NE(cache.account_data_version, (*shared)["accountDataVersion"].get<uint64_t>()) << "a new composition, a new version";
}

}  // namespace
}  // namespace ostvald::companion
