/*
 * Builds the small texts an upload body is made of and carries a finished body through one
 * authorized POST to an UploadResult. A transport or service error, or an answer RequireObject
 * rejects, goes back before anything is decoded.
 */
#include "syncclient/upload_body.h"

#include "base/bytes.h"
#include "base/json_writer.h"
#include "base/sha256.h"

namespace ostvald::syncclient {

std::string NowText() { return base::FormatRfc3339Nano(base::Now()); }

std::string BatchId(std::string_view text) { return base::Sha256Hex(base::AsBytes(text)); }

std::string RfcOrEmpty(base::Time t) { return t.IsZero() ? std::string() : base::FormatRfc3339Nano(t); }

base::Result<UploadResult> PostUpload(const Client& client, const base::Context& ctx, std::string_view access_token,
                                      std::string_view path, std::string body) {
  base::Json out;
  if (auto ok = client.Request(ctx, "POST", path, access_token, std::move(body), &out); !ok)
    return std::unexpected(ok.error());
  if (auto ok = RequireObject(out); !ok) return std::unexpected(ok.error());
  return UploadResultFromJson(out);
}

MapBody& MapBody::Raw(std::string_view key, std::string json) {
  // The text is stored as given and later written unquoted, so it must already be valid JSON;
  // String escapes its value for this reason. A repeated key keeps its place and takes the last
  // value.
  members_[std::string(key)] = std::move(json);
  return *this;
}

MapBody& MapBody::String(std::string_view key, std::string_view v) {
  std::string json;
  base::AppendJsonString(json, v);
  return Raw(key, std::move(json));
}

MapBody& MapBody::Int(std::string_view key, int64_t v) { return Raw(key, std::to_string(v)); }

MapBody& MapBody::Bool(std::string_view key, bool v) { return Raw(key, v ? "true" : "false"); }

std::string MapBody::Json() const {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : members_) w.Key(key).Raw(value);
  w.EndObject();
  return w.Take();
}

}  // namespace ostvald::syncclient
