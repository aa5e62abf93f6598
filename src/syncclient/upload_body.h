// Pieces shared by the upload operations: batch ids, "now" as sent, the one POST of an
// upload body, and a body built as a map whose keys come out sorted.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "syncclient/client.h"
#include "syncclient/uploads.h"

namespace ostvald::syncclient {

// The current time in UTC as RFC 3339 with up to nine fractional digits.
std::string NowText();
// SHA-256 of the text as 64 lower-case hex characters.
std::string BatchId(std::string_view text);
// RFC 3339 of a set time, an empty text for the zero time.
std::string RfcOrEmpty(base::Time t);

// Posts the body with the bearer token and decodes the UploadResult.
base::Result<UploadResult> PostUpload(const Client& client, const base::Context& ctx, std::string_view access_token,
                                      std::string_view path, std::string body);

// A JSON object built from key → value (JSON text) pairs and written with its keys sorted
// byte-wise, for the bodies the service takes as maps.
class MapBody {
 public:
  MapBody& Raw(std::string_view key, std::string json);
  MapBody& String(std::string_view key, std::string_view v);
  MapBody& Int(std::string_view key, int64_t v);
  MapBody& Bool(std::string_view key, bool v);
  std::string Json() const;

 private:
  std::map<std::string, std::string> members_;
};

}  // namespace ostvald::syncclient
