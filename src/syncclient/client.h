// The client of the QUORVAN web service: one request routine (JSON in, JSON out, bearer
// token, refusals as ApiError) and the account calls of the device sign-in, token renewal
// and revocation, and the enrolment of the observed game account. The uploads are in
// uploads.h, the keeping of the refresh token in credentials.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_read.h"
#include "observe/observation.h"

namespace ostvald::syncclient {

// Response bodies are read up to this size.
inline constexpr size_t kMaxResponseBody = 1 << 20;
inline constexpr std::string_view kUserAgent = "QUORVAN-Companion/0.1";

// The service origin this program was built for (the build setting OSTVALD_API_ORIGIN);
// the companion lets QUORVAN_API_ORIGIN override it.
std::string_view DefaultBaseUrl();

// The error kind of a refusal by the service (see ApiError).
inline constexpr base::ErrorKind kServiceRefused{"service refused"};

// A refusal of the service: its HTTP status and the message it gave. Carried inside an
// Error of kind kServiceRefused whose code() is the status and whose text is Text().
struct ApiError {
  int status = 0;
  std::string message;

  std::string Text() const { return "QUORVAN: " + message; }
  base::Error ToError() const;
};
// The refusal anywhere along the error's chain, or nothing for transport and decoding errors.
std::optional<ApiError> AsApiError(const base::Error& error);

struct DeviceLogin {
  std::string device_code;
  std::string user_code;
  std::string verification_uri_complete;
  int64_t expires_in = 0;  // seconds
  int64_t interval = 0;   // seconds
};

struct Observer {
  std::string uid;
  std::string server;
  std::string alliance_id;
  std::string alliance_tag;
  bool operator==(const Observer&) const = default;
};

struct AuthorizedUser {
  std::string id;
  std::string rank;
  bool admin = false;
  std::string alliance_id;
  syncclient::Observer observer;
};

struct TokenResult {
  std::string status;  // "authorized" with an access token is a completed sign-in
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;         // seconds
  int64_t refresh_expires_in = 0;  // seconds
  AuthorizedUser user;
  std::string error;
};

// Readers of the wire records: unknown keys are ignored, missing ones read empty. A body
// that is JSON but no object (or null) cannot fill a record and is an error.
base::Result<DeviceLogin> DeviceLoginFromJson(const base::Json& j);
base::Result<TokenResult> TokenResultFromJson(const base::Json& j);
Observer ObserverFromJson(const base::Json& j);
AuthorizedUser AuthorizedUserFromJson(const base::Json& j);
// For decoding a response that must be an object (null, from an empty body, is accepted).
base::Status RequireObject(const base::Json& j);

struct ClientOptions {
  // Total time of one exchange.
  std::chrono::milliseconds timeout{20000};
  // A PEM file of certificate authorities to trust in place of the system store, for a
  // stand-in service with its own certificate. Verification of the peer and its name is
  // never switched off.
  std::string ca_bundle;
};

// The scheme (in lower case) and host of an absolute URL as libcurl reads it, and whether
// user information comes before the host; nothing for text that is not such a URL.
struct UrlHost {
  std::string scheme;
  std::string host;
  bool has_user = false;
};
std::optional<UrlHost> ParseUrlHost(std::string_view url);

// Whether `host` names this machine: localhost, 127.0.0.0/8 or ::1 (brackets allowed).
bool IsLoopbackHost(std::string_view host);

// Whether the bearer and refresh tokens may travel to `origin`: https anywhere, plain http
// only to a loopback host (127.0.0.0/8, ::1, localhost). Anything else is refused with an
// error that names the setting the origin comes from.
base::Status CheckServiceOrigin(std::string_view origin);

// Holds no mutable state after construction; one client may serve several tasks at once.
class Client {
 public:
  // Every trailing "/" is removed from the origin. An origin that CheckServiceOrigin refuses
  // still makes a client, but every request of it fails with that error before anything is
  // sent, so no token ever leaves in clear text.
  static Client New(std::string_view base_url, ClientOptions options = {});

  const std::string& BaseUrl() const { return base_url_; }

  // The one routine behind every call. `input` is the request body as JSON text (written by
  // the caller with the house writer); none is sent as null. With an `output`, a non-empty
  // 2xx body is parsed into it. Any other status becomes an ApiError.
  base::Status Request(const base::Context& ctx, std::string_view method, std::string_view path,
                       std::string_view token, const std::optional<std::string>& input,
                       base::Json* output) const;

  base::Result<DeviceLogin> StartDeviceLogin(const base::Context& ctx) const;
  base::Result<TokenResult> PollDeviceToken(const base::Context& ctx, std::string_view device_code) const;
  base::Result<TokenResult> Refresh(const base::Context& ctx, std::string_view refresh_token) const;
  // The answer is not read.
  base::Status Revoke(const base::Context& ctx, std::string_view access_token,
                      std::string_view refresh_token) const;
  base::Result<Observer> EnrollObserver(const base::Context& ctx, std::string_view access_token,
                                        std::string_view refresh_token,
                                        const observe::Identity& identity) const;

 private:
  Client(std::string base_url, ClientOptions options, base::Status origin_allowed)
      : base_url_(std::move(base_url)), options_(std::move(options)), origin_allowed_(std::move(origin_allowed)) {}

  std::string base_url_;
  ClientOptions options_;
  base::Status origin_allowed_;
};

}  // namespace ostvald::syncclient
