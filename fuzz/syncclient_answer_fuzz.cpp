// The web service's answers as the client reads them: any body through the JSON reader and
// every record the account and upload calls take from it. Nothing may crash or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_read.h"
#include "syncclient/client.h"
#include "syncclient/uploads.h"

using namespace ostvald;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = base::ParseJson(body);
  if (!parsed) return 0;
  (void)syncclient::DeviceLoginFromJson(*parsed);
  (void)syncclient::TokenResultFromJson(*parsed);
  (void)syncclient::ObserverFromJson(*parsed);
  (void)syncclient::AuthorizedUserFromJson(*parsed);
  (void)syncclient::UploadResultFromJson(*parsed);
  // Answers nest the records one level down as well.
  if (parsed->is_object())
    for (const auto& [key, value] : parsed->items()) {
      (void)syncclient::ObserverFromJson(value);
      (void)syncclient::AuthorizedUserFromJson(value);
    }
  return 0;
}
