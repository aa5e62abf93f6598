// A stand-in for the QUORVAN web service, for the tests and the demo. It speaks the paths,
// bodies, headers and statuses the companion uses: device sign-in approved after a set
// number of polls (or at once when the verification page is opened), token renewal and
// revocation with expiry, observer enrolment that checks server, alliance tag and player
// name against its one officer account, and every upload endpoint, which records what it
// received. Any request can be answered with a chosen status and body on command. It
// listens on 127.0.0.1 on a port the system chooses, over HTTPS when given a certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_read.h"
#include "base/time.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ostvald::standin {

// The one officer account the service knows, and the game account it may enrol.
struct Account {
  std::string user_id = "officer-1";
  std::string rank = "R4";
  bool admin = false;
  std::string alliance_id = "al-7";
  std::string server = "1234";
  std::string alliance_tag = "OSV";
  std::string game_name = "Officer";
};

// The release "/api/companion/latest" announces; empty fields are left out of the answer.
struct LatestRelease {
  std::string version = "0.2.0-beta.29";
  std::string tag;
  std::string notes;
  std::string html_url;
  std::string download_url;
  std::string windows_x64;
};

struct Options {
  std::string cert_file;  // both set: HTTPS
  std::string key_file;
  int approve_after_polls = 1;  // token polls answered "pending" before approval
  int64_t device_code_ttl = 600;
  int64_t poll_interval = 5;
  int64_t access_ttl = 900;
  int64_t refresh_ttl = 30 * 24 * 3600;
  Account account;
  LatestRelease latest;
  std::string journal_path;  // every upload as one JSON line, when set
  // For the demo: the account's game UID counts as enrolled from the start, so that a
  // replayed session's data shows without a live login.
  std::string enrolled_uid;
  int port = 0;              // 0: a port the system chooses
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string user_agent;
  std::string authorization;  // the header as sent, empty when absent
  std::string body;
  int status = 0;  // what the stand-in answered
};

// Upload endpoints and how many items a body holds, as the answer's "uploaded".
int64_t CountUploadItems(std::string_view path, const base::Json& body);
bool IsUploadPath(std::string_view path);

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds 127.0.0.1 (on the port of the options, else one the system chooses) and serves
  // in the background.
  base::Status Start();
  void Stop();
  int port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http without a certificate).
  std::string Origin() const;

  // The nth next request to `path` (1: the very next) is answered with status and body
  // instead of being served. It is still recorded.
  void Inject(std::string path, int status, std::string body, int nth = 1,
              std::string content_type = "application/json");
  // Forgets every injected answer not yet given: the service answers normally again.
  void ClearInjections();
  // Every request received, or those to one path, in arrival order.
  std::vector<ReceivedRequest> Received(std::string_view path = {}) const;
  // Changes the release that "/api/companion/latest" announces.
  void SetLatest(LatestRelease latest);
  // Moves the service's clock forward (for token and device-code expiry).
  void Advance(std::chrono::seconds d);
  // The observer the account has enrolled, as the token results carry it.
  base::Json ObserverJson() const;

 private:
  struct Injection {
    int countdown;
    int status;
    std::string body;
    std::string content_type;
  };
  struct DeviceCode {
    std::string user_code;
    base::Time expires;
    int polls = 0;
    bool approved = false;
    bool consumed = false;
  };
  struct Session {
    base::Time refresh_expires;
    bool revoked = false;
  };
  struct AccessToken {
    std::string refresh_token;
    base::Time expires;
  };
  struct Answer {
    int status;
    base::Json body;
  };

  void Handle(const httplib::Request& req, httplib::Response& res);
  void HandleVerificationPage(const httplib::Request& req, httplib::Response& res);
  void HandleLatest(const httplib::Request& req, httplib::Response& res);
  // Answers with an injected reply when one is due for the path; records the request.
  bool AnswerInjected(const httplib::Request& req, httplib::Response& res, ReceivedRequest& rec);
  base::Time NowLocked() const;
  Answer Route(const std::string& path, const std::string& authorization, const base::Json& body);
  Answer DeviceStart();
  Answer DeviceToken(const base::Json& body);
  Answer RefreshToken(const base::Json& body);
  Answer RevokeToken(const std::string& authorization, const base::Json& body);
  Answer Enroll(const std::string& authorization, const base::Json& body);
  Answer UploadReceived(const std::string& path, const std::string& authorization, const base::Json& body);
  // The session of a valid bearer token, or the refusal.
  const AccessToken* Bearer(const std::string& authorization, Answer* refusal);
  base::Json IssueTokens(const std::string& old_refresh);
  base::Json UserJson() const;
  void Journal(const std::string& path, const base::Json& body);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::chrono::seconds offset_{0};
  std::map<std::string, std::vector<Injection>> injections_;
  std::vector<ReceivedRequest> received_;
  std::map<std::string, DeviceCode> device_codes_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, AccessToken> access_tokens_;
  LatestRelease latest_;
  base::Json observer_;
};

}  // namespace ostvald::standin
