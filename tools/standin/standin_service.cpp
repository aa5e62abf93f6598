/*
 * Runs an HTTP or HTTPS server on a background thread and answers sign-in, token, enrolment and
 * upload requests from state held in memory. A POST is first matched against the injected answers,
 * then checked for content type and JSON, then routed by path, and it is recorded with the status
 * it got. Sessions are keyed by refresh token, and each access token names the refresh token it
 * came with, which is how renewal and revocation find the access tokens to drop. One mutex guards
 * this state and is held for the whole handling of a request, so the private helpers rely on their
 * caller having locked it.
 */
#include "standin/standin_service.h"

#include <fstream>

#include <httplib.h>

#include "base/bytes.h"
#include "base/json_writer.h"
#include "base/sha256.h"

namespace ostvald::standin {
namespace {

using base::Json;

constexpr std::string_view kUploadPrefix = "/api/companion/v1/";

// A value that is not an array counts as zero instead of failing the upload.
size_t Size(const Json& v) { return v.is_array() ? v.size() : 0; }

// Adds up the inner arrays: two items holding 3 and 2 rows give 5.
size_t SumRows(const Json& list, std::string_view rows_key) {
  size_t n = 0;
  if (!list.is_array()) return 0;
  for (const Json& item : list) n += Size(base::JsonMember(item, rows_key));
  return n;
}

// The 24 random bytes become 48 hex digits after the prefix, so tokens need no check for
// collisions.
std::string Token(std::string_view prefix) {
  return std::string(prefix) + base::HexEncode(base::RandomBytes(24));
}

Json Refusal(std::string_view text) { return Json{{"error", std::string(text)}}; }

// Touches only A to Z, independent of locale; bytes of multi-byte characters pass unchanged.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// The rest after the prefix must match a name exactly, so "trains/1" is no upload path. A name
// added here also needs a branch in CountUploadItems unless its items sit under "rows".
bool IsUploadPath(std::string_view path) {
  static const char* const kPaths[] = {"formations",      "canyon",       "desert",         "vs-days",
                                       "member-stats",    "donation-weeks", "league",       "trains",
                                       "trucks",          "alliance-power", "skyshark",     "event-results",
                                       "virus-resistance"};
  if (!path.starts_with(kUploadPrefix)) return false;
  path.remove_prefix(kUploadPrefix.size());
  for (const char* p : kPaths)
    if (path == p) return true;
  return false;
}

int64_t CountUploadItems(std::string_view path, const Json& body) {
  // The prefix is cut by length without being compared, so callers check the path with
  // IsUploadPath first. The minimum keeps a shorter path from being cut past its end, which would
  // be undefined.
  path.remove_prefix(std::min(path.size(), kUploadPrefix.size()));
  const auto member = [&](std::string_view key) -> const Json& { return base::JsonMember(body, key); };
  if (path == "formations") return Size(member("records"));
  if (path == "canyon" || path == "desert") return Size(member("participants"));
  if (path == "vs-days") return SumRows(member("days"), "rows");
  if (path == "donation-weeks") {
    size_t n = 0;
    // Rows sit two levels down, in days within weeks: one week with days of 3 and 4 rows counts 7.
    // The empty array makes the loop run zero times when "weeks" is no array.
    for (const Json& week : member("weeks").is_array() ? member("weeks") : Json::array())
      n += SumRows(base::JsonMember(week, "days"), "rows");
    return n;
  }
  // Three parts are added: 2 weeks, 10 standings rows and an opponent object give 13.
  if (path == "league")
    return Size(member("weeks")) + Size(base::JsonMember(member("standings"), "rows")) +
           (member("opponent").is_object() ? 1 : 0);
  if (path == "trains") return Size(member("trains"));
  if (path == "trucks") return Size(member("board")) + Size(member("own"));
  if (path == "event-results") return Size(member("results"));
  return Size(member("rows"));  // member-stats, alliance-power, skyshark, virus-resistance
}

// The release is copied from the member options_, since the parameter has been moved from by then.
// This relies on options_ being declared before latest_.
Service::Service(Options options) : options_(std::move(options)), latest_(options_.latest) {
  const Account& a = options_.account;
  // Without a preset uid the observer stays null until Enroll fills it.
  if (!options_.enrolled_uid.empty())
    observer_ = Json{{"uid", options_.enrolled_uid}, {"server", a.server}, {"allianceId", a.alliance_id}, {"allianceTag", a.alliance_tag}};
}

// Destroying a thread that is still joinable would terminate the process, so it is joined first.
Service::~Service() { Stop(); }

// The port is 0 until Start has bound the socket, so the result is usable only after that. The
// scheme follows the same test Start uses to choose the server type.
std::string Service::Origin() const {
  const bool tls = !options_.cert_file.empty() && !options_.key_file.empty();
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

base::Status Service::Start() {
  if (!options_.cert_file.empty() && !options_.key_file.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
    // The constructor cannot return an error, so a certificate or key that fails to load shows
    // only here.
    if (!tls->is_valid()) return base::Fail("stand-in: cannot load the TLS certificate or key");
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Every POST path lands in Handle, so an unknown one is recorded too and gets a JSON 404 from
  // Route.
  server_->Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
  server_->Get("/device", [this](const httplib::Request& req, httplib::Response& res) {
    HandleVerificationPage(req, res);
  });
  server_->Get("/api/companion/latest",
               [this](const httplib::Request& req, httplib::Response& res) { HandleLatest(req, res); });
  if (options_.port > 0) {
    if (!server_->bind_to_port("127.0.0.1", options_.port))
      return base::Fail("stand-in: cannot listen on 127.0.0.1:" + std::to_string(options_.port));
    port_ = options_.port;
  } else {
    // Binding happens on the calling thread, so the port is known and a failure can be returned
    // before the background thread exists.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return base::Fail("stand-in: cannot listen on 127.0.0.1");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stop() before the loop runs would not reach it; wait until it does.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return base::Ok();
}

// Works before Start and when called again, as both steps are conditional. It takes no lock: the
// join waits for running handlers, and those need mu_ to finish.
void Service::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void Service::Inject(std::string path, int status, std::string body, int nth, std::string content_type) {
  std::lock_guard lock(mu_);
  // Several answers may wait for one path; they are examined in the order they were injected.
  injections_[std::move(path)].push_back({nth, status, std::move(body), std::move(content_type)});
}

void Service::ClearInjections() {
  std::lock_guard lock(mu_);
  injections_.clear();
}

// Returns copies, so a caller can inspect them while the server goes on recording.
std::vector<ReceivedRequest> Service::Received(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<ReceivedRequest> out;
  for (const ReceivedRequest& r : received_)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

void Service::SetLatest(LatestRelease latest) {
  std::lock_guard lock(mu_);
  latest_ = std::move(latest);
}

void Service::Advance(std::chrono::seconds d) {
  std::lock_guard lock(mu_);
  // Moves add up: two calls with 600 seconds put the clock 1200 seconds ahead of real time, which
  // keeps running underneath.
  offset_ += d;
}

Json Service::ObserverJson() const {
  std::lock_guard lock(mu_);
  return observer_;
}

// Reads offset_ without locking, so the caller must hold mu_.
base::Time Service::NowLocked() const { return base::Now().Add(offset_); }

void Service::Handle(const httplib::Request& req, httplib::Response& res) {
  ReceivedRequest rec{req.method,
                      req.path,
                      req.get_header_value("Content-Type"),
                      req.get_header_value("User-Agent"),
                      req.get_header_value("Authorization"),
                      req.body,
                      0};
  // The mutex is not recursive: nothing called from here may use the public methods that lock it,
  // such as ObserverJson.
  std::lock_guard lock(mu_);
  if (AnswerInjected(req, res, rec)) return;

  Answer answer{200, Json::object()};
  // The comparison is exact, so "application/json; charset=utf-8" is refused with 415 as well.
  if (rec.content_type != "application/json") {
    answer = {415, Refusal("content type must be application/json")};
  } else if (auto body = base::ParseJson(req.body); !body) {
    answer = {400, Refusal("request body is not JSON")};
  } else {
    answer = Route(req.path, rec.authorization, *body);
  }
  res.status = answer.status;
  res.set_content(base::ToJson(answer.body), "application/json");
  rec.status = answer.status;
  received_.push_back(std::move(rec));
}

bool Service::AnswerInjected(const httplib::Request& req, httplib::Response& res, ReceivedRequest& rec) {
  // An injected answer replaces the normal one for the chosen request.
  auto injected = injections_.find(req.path);
  if (injected == injections_.end()) return false;
  for (auto it = injected->second.begin(); it != injected->second.end(); ++it) {
    // An nth of 2 drops to 1 on the first request, which is passed over, and to 0 on the second,
    // which is answered. Entries behind the one that fires are not counted down for that request,
    // so two with nth 1 answer two requests in a row.
    if (--it->countdown > 0) continue;
    res.status = it->status;
    res.set_content(it->body, it->content_type.c_str());
    rec.status = it->status;
    // Erasing invalidates the iterator, so the loop must be left at once. The record is moved away
    // next, so a caller that gets true must not touch it again.
    injected->second.erase(it);
    received_.push_back(std::move(rec));
    return true;
  }
  return false;
}

void Service::HandleLatest(const httplib::Request& req, httplib::Response& res) {
  // The status is preset to 200 because this handler refuses nothing; only an injected answer
  // changes it.
  ReceivedRequest rec{req.method, req.path, req.get_header_value("Content-Type"), req.get_header_value("User-Agent"),
                      req.get_header_value("Authorization"), req.body, 200};
  std::lock_guard lock(mu_);
  if (AnswerInjected(req, res, rec)) return;
  Json body = Json::object();
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) body[key] = value;
  };
  put("version", latest_.version);
  put("tag", latest_.tag);
  put("notes", latest_.notes);
  put("htmlUrl", latest_.html_url);
  put("downloadUrl", latest_.download_url);
  put("windowsX64", latest_.windows_x64);
  body["channel"] = "beta";
  res.set_content(base::ToJson(body), "application/json");
  received_.push_back(std::move(rec));
}

void Service::HandleVerificationPage(const httplib::Request& req, httplib::Response& res) {
  const std::string code = req.get_param_value("code");
  std::lock_guard lock(mu_);
  // The map is keyed by device code but the page knows only the user code, hence the scan.
  // Approval only sets a flag; the tokens go out with the next DeviceToken poll. Visits to this
  // page are neither recorded nor open to injected answers.
  for (auto& [device, entry] : device_codes_) {
    if (entry.user_code == code && !entry.consumed) {
      entry.approved = true;
      res.set_content("Device approved. You can close this page and return to the companion.\n", "text/plain");
      return;
    }
  }
  res.status = 404;
  res.set_content("Unknown or used code.\n", "text/plain");
}

Service::Answer Service::Route(const std::string& path, const std::string& authorization, const Json& body) {
  if (path == "/api/companion/device/start") return DeviceStart();
  if (path == "/api/companion/device/token") return DeviceToken(body);
  if (path == "/api/companion/token/refresh") return RefreshToken(body);
  if (path == "/api/companion/token/revoke") return RevokeToken(authorization, body);
  if (path == "/api/companion/v1/observer/enroll") return Enroll(authorization, body);
  if (IsUploadPath(path)) return UploadReceived(path, authorization, body);
  return {404, Refusal("not found")};
}

Service::Answer Service::DeviceStart() {
  // The client polls with the long device code, while the user code of 8 hex digits goes into the
  // page address.
  const std::string device = Token("dev-");
  const std::string user_code = base::HexEncode(base::RandomBytes(4));
  device_codes_[device] = {user_code, NowLocked().Add(std::chrono::seconds(options_.device_code_ttl))};
  return {200, Json{{"deviceCode", device},
                    {"userCode", user_code},
                    {"verificationUriComplete", Origin() + "/device?code=" + user_code},
                    {"expiresIn", options_.device_code_ttl},
                    {"interval", options_.poll_interval}}};
}

Service::Answer Service::DeviceToken(const Json& body) {
  auto it = device_codes_.find(base::JsonString(body, "deviceCode"));
  if (it == device_codes_.end() || it->second.consumed) return {400, Refusal("unknown device code")};
  DeviceCode& entry = it->second;
  // Expiry is tested before approval, so an approved code still fails once its time is up,
  // including at the exact second.
  if (NowLocked() >= entry.expires) return {400, Json{{"status", "expired"}, {"error", "device code expired"}}};
  // With a setting of 1, the first poll compares 1 > 1 and stays pending, and the second compares
  // 2 > 1 and approves. With 0 the first poll approves.
  if (!entry.approved && ++entry.polls > options_.approve_after_polls) entry.approved = true;
  if (!entry.approved) return {200, Json{{"status", "pending"}}};
  // A code yields tokens once; later polls with it get the 400 above.
  entry.consumed = true;
  return {200, IssueTokens("")};
}

Service::Answer Service::RefreshToken(const Json& body) {
  const std::string refresh = base::JsonString(body, "refreshToken");
  auto it = sessions_.find(refresh);
  // No access token is asked for, so a client whose access token has run out can still renew.
  if (refresh.empty() || it == sessions_.end() || it->second.revoked || NowLocked() >= it->second.refresh_expires)
    return {401, Refusal("device session expired or revoked")};
  return {200, IssueTokens(refresh)};
}

Service::Answer Service::RevokeToken(const std::string& authorization, const Json& body) {
  Answer refusal{0, {}};
  const AccessToken* access = Bearer(authorization, &refusal);
  if (access == nullptr) return refusal;
  const std::string refresh = base::JsonString(body, "refreshToken");
  if (refresh != access->refresh_token) return {400, Refusal("refresh token does not belong to this session")};
  sessions_[refresh].revoked = true;
  // Compares with the local copy of the refresh token, because this erases the very entry that
  // access points to. After this line access must not be used.
  std::erase_if(access_tokens_, [&](const auto& entry) { return entry.second.refresh_token == refresh; });
  return {200, Json{{"revoked", true}}};
}

Service::Answer Service::Enroll(const std::string& authorization, const Json& body) {
  Answer refusal{0, {}};
  const AccessToken* access = Bearer(authorization, &refusal);
  if (access == nullptr) return refusal;
  if (base::JsonString(body, "refreshToken") != access->refresh_token)
    return {401, Refusal("refresh token does not belong to this session")};
  const Account& a = options_.account;
  const std::string uid = base::JsonString(body, "uid");
  const std::string server = base::JsonString(body, "server");
  const std::string tag = base::JsonString(body, "allianceTag");
  const std::string name = base::JsonString(body, "gameName");
  if (uid.empty()) return {400, Refusal("uid is required")};
  if (server != a.server) return {403, Refusal("observed server " + server + " does not match the verified account")};
  // The tag is compared without regard to ASCII case, while server and name must match exactly.
  if (LowerAscii(tag) != LowerAscii(a.alliance_tag))
    return {403, Refusal("observed alliance tag " + tag + " does not match the verified account")};
  if (name != a.game_name) return {403, Refusal("observed player name does not match the verified account")};
  // Stores the account's own spelling, so an observed "osv" is kept as "OSV". A later enrolment
  // replaces the earlier observer.
  observer_ = Json{{"uid", uid}, {"server", a.server}, {"allianceId", a.alliance_id}, {"allianceTag", a.alliance_tag}};
  return {200, Json{{"observer", observer_}}};
}

Service::Answer Service::UploadReceived(const std::string& path, const std::string& authorization,
                                        const Json& body) {
  Answer refusal{0, {}};
  if (Bearer(authorization, &refusal) == nullptr) return refusal;
  const std::string batch = base::JsonString(body, "batchId");
  if (batch.empty()) return {400, Refusal("batchId is required")};
  // Reached only by authorized uploads with a batchId, so refused ones are missing from the
  // journal though Received still lists them. A repeated batchId is written and counted again.
  Journal(path, body);
  return {200, Json{{"uploaded", CountUploadItems(path, body)},
                    {"batchId", batch},
                    {"syncedAt", base::FormatRfc3339Nano(NowLocked())}}};
}

const Service::AccessToken* Service::Bearer(const std::string& authorization, Answer* refusal) {
  constexpr std::string_view kBearer = "Bearer ";
  // An absent header arrives as an empty string and takes the same path as an unknown token. The
  // scheme is matched with its exact case and one space.
  auto it = authorization.starts_with(kBearer) ? access_tokens_.find(authorization.substr(kBearer.size()))
                                               : access_tokens_.end();
  if (it == access_tokens_.end() || NowLocked() >= it->second.expires) {
    *refusal = {401, Refusal("access token missing, expired or revoked")};
    return nullptr;
  }
  // The pointer leads into the map: it survives insertions, but not the removal of this token by
  // renewal or revocation.
  return &it->second;
}

Json Service::IssueTokens(const std::string& old_refresh) {
  // Renewal rotates the refresh token: the old one and its access tokens stop working.
  if (!old_refresh.empty()) {
    sessions_.erase(old_refresh);
    std::erase_if(access_tokens_, [&](const auto& entry) { return entry.second.refresh_token == old_refresh; });
  }
  // The clock is read once so that both lifetimes start at the same instant. By default the access
  // token ends after 900 seconds and the refresh token after 2592000.
  const base::Time now = NowLocked();
  const std::string access = Token("acc-");
  const std::string refresh = Token("ref-");
  sessions_[refresh] = {now.Add(std::chrono::seconds(options_.refresh_ttl))};
  access_tokens_[access] = {refresh, now.Add(std::chrono::seconds(options_.access_ttl))};
  return Json{{"status", "authorized"},          {"accessToken", access},
              {"refreshToken", refresh},         {"expiresIn", options_.access_ttl},
              {"refreshExpiresIn", options_.refresh_ttl}, {"user", UserJson()}};
}

// A null observer is sent as an empty object, so the "observer" key is present before enrolment
// too.
Json Service::UserJson() const {
  const Account& a = options_.account;
  return Json{{"id", a.user_id},
              {"rank", a.rank},
              {"admin", a.admin},
              {"allianceId", a.alliance_id},
              {"displayName", "Stand-in Officer"},
              {"observer", observer_.is_null() ? Json::object() : observer_}};
}

void Service::Journal(const std::string& path, const Json& body) {
  if (options_.journal_path.empty()) return;
  // Opened in append mode and closed on return for each upload, so earlier lines stay and each new
  // line is flushed before the answer goes out. The lock held by Handle keeps lines from mixing.
  std::ofstream out(options_.journal_path, std::ios::app);
  out << base::ToJson(Json{{"path", path}, {"body", body}}) << '\n';
}

}  // namespace ostvald::standin
