// Uploading the local store to the web service (by hand and after a capture), the
// automatic-sync switch, and the capture season.
#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "companion/account/account_message.h"
#include "companion/account/account_area.h"
#include "companion/instance/data_root.h"
#include "observe/formation.h"
#include "storage/activities_store.h"
#include "storage/store.h"
#include "storage/stored_boards.h"
#include "syncclient/board_uploads.h"

namespace ostvald::companion {
namespace {

// The flag's presence in the data directory is the whole signal: ApplyPendingSeasonReset tests
// that it exists and does not read its content.
constexpr std::string_view kSeasonFlag = "season_reset.flag";
// A sync of a store that holds nothing to send: the user's state, not a failure of the service.
constexpr base::ErrorKind kNothingCaptured{"nothing captured"};
// Serves as both the notice and the error text, so the message line and the HTTP answer say the
// same thing.
constexpr std::string_view kNothingToSync =
    "Nothing to sync yet: no formations or alliance boards were captured. Capture a session, then sync again.";
// Bytes, inclusive: a body of 1024 is parsed, one of 1025 is answered with 400 unparsed.
constexpr size_t kMaxAutoSyncBody = 1024;

// Everything one sync sends, read from the store in one unit of work. A board whose read
// failed is absent and not uploaded.
struct SyncData {
  std::vector<observe::Observation> formations;
  storage::StoredBoards boards;
  // Holds the stored initiator rows, followed by the account's own row when there is one. Empty
  // means no virus upload.
  std::vector<observe::InitiatorVirusSnapshot> virus;
};

// Only a failed read of the formations, or of the store itself, fails the whole read. The boards
// and virus rows are best effort, so a sync can still go out without them.
base::Result<SyncData> ReadSyncData(const std::filesystem::path& db, const base::Context& ctx) {
  SyncData d;
  auto status = storage::WithStore(db, [&](storage::Store& store) -> base::Status {
    auto formations = store.ConfirmedObservations(ctx, 0);
    if (!formations) return base::WrapFail("read confirmed formations", formations.error());
    d.formations = std::move(*formations);
    d.boards = storage::LoadStoredBoards(store, ctx);
    auto initiators = storage::LoadInitiatorVirus(store, ctx);
    if (initiators.status) d.virus = std::move(initiators.rows);
    const observe::VirusSnapshot own = storage::LoadVirus(store, ctx);
    // An own snapshot without a positive resistance or without a uid gives no row, because it
    // would have no value to send or no player to attach it to.
    if (own.virus_resistance > 0 && !own.uid.empty()) {
      observe::InitiatorVirusSnapshot row;
      row.uid = own.uid;
      row.virus_resistance = own.virus_resistance;
      row.source = own.source;
      row.updated_at = own.updated_at;
      // The own row is named from the store's identity when it is the same player.
      if (auto id = store.GetIdentity(ctx); id && id->uid == own.uid) row.name = id->name;
      d.virus.push_back(std::move(row));
    }
    return base::Ok();
  });
  // Whatever was read before the failure is dropped with d, so a caller never gets half-filled
  // formations.
  if (!status) return std::unexpected(status.error());
  return d;
}

}  // namespace

// Wraps SyncStore so that a manual and an automatic sync both leave a final line. The "nothing
// captured" case is left alone because SyncStore has already set its own notice, which a "Sync
// failed" prefix would turn into an error.
base::Result<syncclient::UploadResult> AccountArea::SyncNow(const base::Context& ctx) {
  auto synced = SyncStore(ctx);
  // The message line showed the upload's progress; it must not stay there after a failure.
  if (!synced && !synced.error().Is(kNothingCaptured)) notices_.SetSyncResult(SessionSafeMessage("Sync failed: " + synced.error().text()));
  return synced;
}

// The switch is copied under the lock and the lock released before the work is handed over. The
// task captures this, so the area must outlive it, and it takes no notice of the stop token.
void AccountArea::SyncAfterCapture() {
  bool auto_sync = false;
  {
    std::lock_guard lock(mu_);
    auto_sync = state_.auto_sync;
  }
  if (!auto_sync) return;
  hooks_.run_in_background([this](std::stop_token) {
    // SyncNow may already have set a failure line; this one replaces it, so the user can tell that
    // the sync was not started by hand.
    if (auto synced = SyncNow(base::Context::Background()); !synced)
      notices_.SetSyncResult(SessionSafeMessage("Automatic sync failed: " + synced.error().text()));
  });
}

// Scrubs with the tokens the session holds at the moment of the call. It takes mu_ itself, so call
// it with the lock released. SyncStore uses its own copies instead, since the session's tokens may
// change during an upload.
std::string AccountArea::SessionSafeMessage(std::string_view text) const {
  std::string access, refresh;
  {
    std::lock_guard lock(mu_);
    access = state_.remote_token;
    refresh = state_.refresh_token;
  }
  return SafeMessage(text, {access, refresh});
}

// Runs in a fixed order: check the officer, copy tokens and user under the lock, read the store,
// send formations, send boards, then build the summary. The lock is not held while reading or
// uploading. Nothing is rolled back: if Canyon is refused, the formations and Desert have already
// been sent.
base::Result<syncclient::UploadResult> AccountArea::SyncStore(const base::Context& ctx) {
  if (auto ok = EnsureOfficer(ctx); !ok) return std::unexpected(ok.error());
  std::string access, refresh;
  syncclient::AuthorizedUser user;
  {
    std::lock_guard lock(mu_);
    access = state_.remote_token;
    refresh = state_.refresh_token;
    user = state_.remote_user;
  }
  // A service's refusal may echo what it was sent: its text leaves here without the tokens
  // this sync used, whatever the session holds by the time the message is shown.
  auto refused = [&](const base::Error& e) { return base::Fail(SafeMessage(e.text(), {access, refresh})); };
  auto dir = AccountDataDirectory(hooks_.data_dir, user);
  if (!dir) return std::unexpected(dir.error());
  auto data = ReadSyncData(*dir / "observer.db", ctx);
  if (!data) return std::unexpected(data.error());

  const std::string& tag = user.observer.alliance_tag;
  if (!tag.empty()) {
    // Formations with no tag, or with a tag that counts as the same, take the account's spelling;
    // those of other alliances keep theirs. Only the copy in memory changes, not the store.
    for (observe::Observation& o : data->formations)
      if (o.alliance_abbr.empty() || observe::SameAllianceTag(o.alliance_abbr, tag)) o.alliance_abbr = tag;
  }

  // A store without formations yet (only boards seen so far) still sends its boards.
  const bool any_formations = std::ranges::any_of(data->formations, syncclient::FormationUploadable);
  syncclient::UploadResult formations;
  if (any_formations) {
    auto sent = syncclient::Upload(remote_, ctx, access, data->formations, [this](size_t done, size_t total) {
      notices_.SetMessage(fmt::format("Uploading formations {}/{}\u2026", done, total));
    });
    if (!sent) return refused(base::Error(ServiceProblem(sent.error())));
    formations = *sent;
  }
  // Starts as the formation result, and later boards only move synced_at. With 12 formations and
  // 30 Desert rows uploaded, the result still says 12, with Desert's time if it gave one.
  syncclient::UploadResult result = formations;
  auto took = [&](const syncclient::UploadResult& r) {
    if (!r.synced_at.empty()) result.synced_at = r.synced_at;
    return r.uploaded;
  };
  // A board the store holds and the service refuses stops the sync.
  auto required = [&](std::string_view label, const auto& board, auto upload, int64_t& counter) -> base::Status {
    if (!board) return base::Ok();
    auto r = upload(remote_, ctx, access, *board);
    if (!r)
      return refused(base::Error(fmt::format("formations synced ({}) but {} failed: {}", formations.uploaded, label,
                                             ServiceProblem(r.error()))));
    counter = took(*r);
    return base::Ok();
  };

  notices_.SetMessage("Uploading alliance boards\u2026");
  int64_t desert = 0, canyon = 0, vs_rows = 0, member_stats = 0, bookkeeping = 0;
  if (auto st = required("Desert", data->boards.desert, syncclient::UploadDesert, desert); !st) return std::unexpected(st.error());
  if (auto st = required("Canyon", data->boards.canyon, syncclient::UploadCanyon, canyon); !st) return std::unexpected(st.error());
  if (auto st = required("VS days", data->boards.vs_days, syncclient::UploadVsDays, vs_rows); !st)
    return std::unexpected(st.error());
  if (auto st = required("member stats", data->boards.members, syncclient::UploadMemberList, member_stats); !st)
    return std::unexpected(st.error());
  // The bookkeeping boards never fail the sync: a refused one counts nothing.
  auto optional_step = [&](const base::Result<syncclient::UploadResult>& r) {
    if (r) bookkeeping += took(*r);
  };
  if (data->boards.donations) optional_step(syncclient::UploadDonationWeeks(remote_, ctx, access, *data->boards.donations));
  if (data->boards.league) optional_step(syncclient::UploadLeague(remote_, ctx, access, *data->boards.league));
  if (data->boards.trains) optional_step(syncclient::UploadTrains(remote_, ctx, access, *data->boards.trains));
  if (data->boards.trucks) optional_step(syncclient::UploadTrucks(remote_, ctx, access, *data->boards.trucks));
  if (data->boards.power) optional_step(syncclient::UploadAlliancePower(remote_, ctx, access, *data->boards.power));
  if (data->boards.skyshark) optional_step(syncclient::UploadSkyshark(remote_, ctx, access, *data->boards.skyshark));
  if (data->boards.events) optional_step(syncclient::UploadEvents(remote_, ctx, access, *data->boards.events));
  if (!data->virus.empty()) optional_step(syncclient::UploadVirusResistance(remote_, ctx, access, data->virus));

  std::vector<std::string> parts;
  // Added even when the service took 0 of them, unlike the board parts below, which need a count
  // above zero. A sync with uploadable formations therefore never ends as "nothing captured".
  if (any_formations) parts.push_back(fmt::format("{} trusted squad peaks", formations.uploaded));
  auto part = [&](int64_t n, std::string_view what) {
    if (n > 0) parts.push_back(fmt::format("{} {}", n, what));
  };
  part(desert, "Desert");
  part(canyon, "Canyon");
  part(vs_rows, "VS rows");
  part(member_stats, "member stats");
  part(bookkeeping, "bookkeeping");
  // Reached when no formation is uploadable and every counter is zero. The error kind tells
  // SyncNow to keep this notice and ApiSync to answer 409.
  if (parts.empty()) {
    notices_.SetSyncResult(std::string(kNothingToSync));
    return base::Fail(std::string(kNothingToSync), kNothingCaptured);
  }
  std::string summary;
  // Parts "12 trusted squad peaks" and "3 Desert" become "12 trusted squad peaks, 3 Desert".
  for (const std::string& p : parts) summary += (summary.empty() ? "" : ", ") + p;
  // One of the two counts above zero is enough to drop this hint.
  std::string hint = vs_rows > 0 || member_stats > 0
                         ? ""
                         : " Open VS day tabs and the alliance member list while Companion is listening, then sync again.";
  if (!any_formations) hint = " No formations were captured yet; they are sent once a capture has seen some." + hint;
  notices_.SetSyncResult(SafeMessage(fmt::format("Synced {} to QUORVAN at {}.{}", summary, result.synced_at, hint), {access, refresh}));
  return result;
}

// On nullopt the caller must simply return, as ApiSeasonStart does: the refusal is written to res
// on the way.
std::optional<std::filesystem::path> AccountArea::OfficerAccountDirectory(const base::Context& ctx,
                                                                          HttpResponse& res) {
  if (auto ok = EnsureOfficer(ctx); !ok) {
    PlainText(res, 401, SessionSafeMessage(ok.error().text()));
    return std::nullopt;
  }
  return AccountFolder(User(), res, 403);
}

void AccountArea::ApiSync(const HttpRequest&, HttpResponse& res) {
  const auto ctx = base::Context::Background();
  // SyncStore checks this too, but a failure there would come back through SyncNow and be answered
  // as 502 instead of 401.
  if (auto ok = EnsureOfficer(ctx); !ok) {
    PlainText(res, 401, SessionSafeMessage(ok.error().text()));
    return;
  }
  auto synced = SyncNow(ctx);
  if (!synced) {
    // Every failure other than an empty store is a 502, including one while reading the local
    // store.
    PlainText(res, synced.error().Is(kNothingCaptured) ? 409 : 502, SessionSafeMessage(synced.error().text()));
    return;
  }
  base::JsonWriter w;
  w.BeginObject()
      .Field("uploaded", synced->uploaded)
      .Field("batchId", synced->batch_id)
      .Field("syncedAt", synced->synced_at)
      .EndObject();
  WriteJson(res, w.Take());
}

void AccountArea::ApiAutoSync(const HttpRequest& req, HttpResponse& res) {
  if (auto ok = EnsureOfficer(base::Context::Background()); !ok) {
    PlainText(res, 401, SessionSafeMessage(ok.error().text()));
    return;
  }
  // Stays unset for a body that is too long, is not a JSON object or has a value of the wrong
  // type. So {} and {"enabled":null} switch it off, {"enabled":true} switches it on, and
  // {"enabled":"yes"} gets 400 and leaves the setting unchanged.
  std::optional<bool> enabled;
  if (req.body.size() <= kMaxAutoSyncBody) {
    if (auto body = base::ParseJson(req.body); body && body->is_object()) {
      const auto it = body->find("enabled");
      if (it == body->end() || it->is_null()) enabled = false;
      else if (it->is_boolean()) enabled = it->get<bool>();
    }
  }
  if (!enabled) {
    PlainText(res, 400, "invalid auto-sync setting");
    return;
  }
  {
    std::lock_guard lock(mu_);
    // SyncAfterCapture reads this under the same lock, so the change applies from the next capture
    // on.
    state_.auto_sync = *enabled;
  }
  base::JsonWriter w;
  w.BeginObject().Field("autoSync", *enabled).EndObject();
  WriteJson(res, w.Take());
}

void AccountArea::ApiSeasonStart(const HttpRequest&, HttpResponse& res) {
  const auto ctx = base::Context::Background();
  const auto dir = OfficerAccountDirectory(ctx, res);
  if (!dir) return;
  std::string started_at;
  auto status = storage::WithStore(*dir / "observer.db", [&](storage::Store& store) -> base::Status {
    storage::SeasonStart season = store.StartCaptureSeason(ctx);
    if (!season.status) return season.status;
    started_at = season.started_at;
    return base::Ok();
  });
  if (!status) {
    PlainText(res, 500, SessionSafeMessage(status.error().text()));
    return;
  }
  std::error_code ignored;
  // Done only after the season has started. A flag left behind would make ApplyPendingSeasonReset
  // start another one. A failed removal is not reported, because the season itself did start.
  std::filesystem::remove(hooks_.data_dir / kSeasonFlag, ignored);
  base::JsonWriter w;
  w.BeginObject().Field("seasonStartedAt", started_at).EndObject();
  WriteJson(res, w.Take());
}

// Applies a reset requested through the flag to the store the caller has open. If the existence
// check itself fails, that counts as no flag and nothing is reset.
void AccountArea::ApplyPendingSeasonReset(storage::Store& store) {
  const auto flag = hooks_.data_dir / kSeasonFlag;
  std::error_code ec;
  if (!std::filesystem::exists(flag, ec)) return;
  // A failure keeps the flag, so the next full reload tries again.
  if (store.StartCaptureSeason(base::Context::Background()).status) std::filesystem::remove(flag, ec);
}

}  // namespace ostvald::companion
