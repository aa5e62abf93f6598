// The account calls: device sign-in, token polling, renewal, revocation and enrolment.
#include <string>

#include "base/json_writer.h"
#include "syncclient/client.h"

namespace ostvald::syncclient {
namespace {

using base::Json;

std::string TypeName(const Json& j) { return j.type_name(); }

}  // namespace

base::Status RequireObject(const Json& j) {
  if (j.is_object() || j.is_null()) return base::Ok();
  return base::Fail("decode response: expected a JSON object, got " + TypeName(j));
}

Observer ObserverFromJSON(const Json& j) {
  return {base::JsonString(j, "uid"), base::JsonString(j, "server"), base::JsonString(j, "allianceId"),
          base::JsonString(j, "allianceTag")};
}

AuthorizedUser AuthorizedUserFromJSON(const Json& j) {
  AuthorizedUser u;
  u.ID = base::JsonString(j, "id");
  u.Rank = base::JsonString(j, "rank");
  u.Admin = base::JsonBool(j, "admin");
  u.AllianceID = base::JsonString(j, "allianceId");
  u.Observer = ObserverFromJSON(base::JsonMember(j, "observer"));
  return u;
}

base::Result<DeviceLogin> DeviceLoginFromJSON(const Json& j) {
  if (auto ok = RequireObject(j); !ok) return std::unexpected(ok.error());
  DeviceLogin d;
  d.DeviceCode = base::JsonString(j, "deviceCode");
  d.UserCode = base::JsonString(j, "userCode");
  d.VerificationURIComplete = base::JsonString(j, "verificationUriComplete");
  d.ExpiresIn = base::JsonInt(j, "expiresIn");
  d.Interval = base::JsonInt(j, "interval");
  return d;
}

base::Result<TokenResult> TokenResultFromJSON(const Json& j) {
  if (auto ok = RequireObject(j); !ok) return std::unexpected(ok.error());
  TokenResult t;
  t.Status = base::JsonString(j, "status");
  t.AccessToken = base::JsonString(j, "accessToken");
  t.RefreshToken = base::JsonString(j, "refreshToken");
  t.ExpiresIn = base::JsonInt(j, "expiresIn");
  t.RefreshExpiresIn = base::JsonInt(j, "refreshExpiresIn");
  t.User = AuthorizedUserFromJSON(base::JsonMember(j, "user"));
  t.Error = base::JsonString(j, "error");
  return t;
}

base::Result<DeviceLogin> Client::StartDeviceLogin(const base::Context& ctx) const {
  Json out;
  if (auto ok = request(ctx, "POST", "/api/companion/device/start", "", std::string("{}"), &out); !ok)
    return std::unexpected(ok.error());
  return DeviceLoginFromJSON(out);
}

base::Result<TokenResult> Client::PollDeviceToken(const base::Context& ctx, std::string_view device_code) const {
  base::JsonWriter w;
  w.BeginObject().Field("deviceCode", device_code).EndObject();
  Json out;
  if (auto ok = request(ctx, "POST", "/api/companion/device/token", "", w.Take(), &out); !ok)
    return std::unexpected(ok.error());
  return TokenResultFromJSON(out);
}

base::Result<TokenResult> Client::Refresh(const base::Context& ctx, std::string_view refresh_token) const {
  base::JsonWriter w;
  w.BeginObject().Field("refreshToken", refresh_token).EndObject();
  Json out;
  if (auto ok = request(ctx, "POST", "/api/companion/token/refresh", "", w.Take(), &out); !ok)
    return std::unexpected(ok.error());
  return TokenResultFromJSON(out);
}

base::Status Client::Revoke(const base::Context& ctx, std::string_view access_token,
                            std::string_view refresh_token) const {
  base::JsonWriter w;
  w.BeginObject().Field("refreshToken", refresh_token).EndObject();
  return request(ctx, "POST", "/api/companion/token/revoke", access_token, w.Take(), nullptr);
}

base::Result<Observer> Client::EnrollObserver(const base::Context& ctx, std::string_view access_token,
                                              std::string_view refresh_token,
                                              const observe::Identity& identity) const {
  // Keys in sorted order, as every body built from a map.
  base::JsonWriter w;
  w.BeginObject()
      .Field("allianceTag", identity.AllianceAbbr)
      .Field("gameName", identity.Name)
      .Field("refreshToken", refresh_token)
      .Field("server", identity.Server)
      .Field("uid", identity.UID)
      .EndObject();
  Json out;
  if (auto ok = request(ctx, "POST", "/api/companion/v1/observer/enroll", access_token, w.Take(), &out); !ok)
    return std::unexpected(ok.error());
  if (auto ok = RequireObject(out); !ok) return std::unexpected(ok.error());
  return ObserverFromJSON(base::JsonMember(out, "observer"));
}

}  // namespace ostvald::syncclient
