// The account calls: device sign-in, token polling, renewal, revocation and enrolment.
#include <string>

#include "base/json_writer.h"
#include "syncclient/client.h"

namespace ostvald::syncclient {
namespace {

using base::Json;

std::string TypeName(const Json& j) { return j.type_name(); }

}  // namespace

// Null passes as well as an object, so code that reads fields after this check has to cope with
// null.
base::Status RequireObject(const Json& j) {
  if (j.is_object() || j.is_null()) return base::Ok();
  return base::Fail("decode response: expected a JSON object, got " + TypeName(j));
}

// The values are matched by position, so their order here must follow the order of the fields in
// Observer.
Observer ObserverFromJson(const Json& j) {
  return {base::JsonString(j, "uid"), base::JsonString(j, "server"), base::JsonString(j, "allianceId"),
          base::JsonString(j, "allianceTag")};
}

// The user's own allianceId and the one inside the nested observer are read separately and may
// differ; nothing here compares them.
AuthorizedUser AuthorizedUserFromJson(const Json& j) {
  AuthorizedUser u;
  u.id = base::JsonString(j, "id");
  u.rank = base::JsonString(j, "rank");
  u.admin = base::JsonBool(j, "admin");
  u.alliance_id = base::JsonString(j, "allianceId");
  u.observer = ObserverFromJson(base::JsonMember(j, "observer"));
  return u;
}

// Only the outer shape can fail. A field that is missing or of the wrong kind is not reported from
// here, so the caller has to check the codes before using them.
base::Result<DeviceLogin> DeviceLoginFromJson(const Json& j) {
  if (auto ok = RequireObject(j); !ok) return std::unexpected(ok.error());
  DeviceLogin d;
  d.device_code = base::JsonString(j, "deviceCode");
  d.user_code = base::JsonString(j, "userCode");
  d.verification_uri_complete = base::JsonString(j, "verificationUriComplete");
  d.expires_in = base::JsonInt(j, "expiresIn");
  d.interval = base::JsonInt(j, "interval");
  return d;
}

// Status and error are handed on as received, without being judged. A successful return therefore
// does not mean that tokens were issued: the caller has to look at the status first.
base::Result<TokenResult> TokenResultFromJson(const Json& j) {
  if (auto ok = RequireObject(j); !ok) return std::unexpected(ok.error());
  TokenResult t;
  t.status = base::JsonString(j, "status");
  t.access_token = base::JsonString(j, "accessToken");
  t.refresh_token = base::JsonString(j, "refreshToken");
  t.expires_in = base::JsonInt(j, "expiresIn");
  t.refresh_expires_in = base::JsonInt(j, "refreshExpiresIn");
  t.user = AuthorizedUserFromJson(base::JsonMember(j, "user"));
  t.error = base::JsonString(j, "error");
  return t;
}

// There is no access token before sign-in, hence the empty argument, and the body is an empty
// object.
base::Result<DeviceLogin> Client::StartDeviceLogin(const base::Context& ctx) const {
  Json out;
  if (auto ok = Request(ctx, "POST", "/api/companion/device/start", "", std::string("{}"), &out); !ok)
    return std::unexpected(ok.error());
  return DeviceLoginFromJson(out);
}

// Makes one request and returns. Waiting and asking again are left to the caller.
base::Result<TokenResult> Client::PollDeviceToken(const base::Context& ctx, std::string_view device_code) const {
  base::JsonWriter w;
  w.BeginObject().Field("deviceCode", device_code).EndObject();
  Json out;
  if (auto ok = Request(ctx, "POST", "/api/companion/device/token", "", w.Take(), &out); !ok)
    return std::unexpected(ok.error());
  return TokenResultFromJson(out);
}

// Sends no access token, only the refresh token in the body, so renewal does not depend on the old
// access token.
base::Result<TokenResult> Client::Refresh(const base::Context& ctx, std::string_view refresh_token) const {
  base::JsonWriter w;
  w.BeginObject().Field("refreshToken", refresh_token).EndObject();
  Json out;
  if (auto ok = Request(ctx, "POST", "/api/companion/token/refresh", "", w.Take(), &out); !ok)
    return std::unexpected(ok.error());
  return TokenResultFromJson(out);
}

// Takes both tokens, one to authorise the request and one in the body. With no place given for a
// reply, only the status comes back.
base::Status Client::Revoke(const base::Context& ctx, std::string_view access_token,
                            std::string_view refresh_token) const {
  base::JsonWriter w;
  w.BeginObject().Field("refreshToken", refresh_token).EndObject();
  return Request(ctx, "POST", "/api/companion/token/revoke", access_token, w.Take(), nullptr);
}

base::Result<Observer> Client::EnrollObserver(const base::Context& ctx, std::string_view access_token,
                                              std::string_view refresh_token,
                                              const observe::Identity& identity) const {
  // Keys in sorted order, as every body built from a map.
  base::JsonWriter w;
  w.BeginObject()
      .Field("allianceTag", identity.alliance_abbr)
      .Field("gameName", identity.name)
      .Field("refreshToken", refresh_token)
      .Field("server", identity.server)
      .Field("uid", identity.uid)
      .EndObject();
  Json out;
  if (auto ok = Request(ctx, "POST", "/api/companion/v1/observer/enroll", access_token, w.Take(), &out); !ok)
    return std::unexpected(ok.error());
  // ObserverFromJson cannot report a wrong shape, so it is checked here first. The result is the
  // observer as the server describes it, including an alliance id that the request did not send.
  if (auto ok = RequireObject(out); !ok) return std::unexpected(ok.error());
  return ObserverFromJson(base::JsonMember(out, "observer"));
}

}  // namespace ostvald::syncclient
