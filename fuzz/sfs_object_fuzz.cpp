// Decodes arbitrary bytes as an SFS object and, when that works, builds every text form of
// it: no input may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>

#include "base/json_writer.h"
#include "sfs/object.h"
#include "sfs/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostvald;
  base::Result<sfs::SfsObject> obj = sfs::DecodeObject({data, size});
  if (!obj) return 0;
  (void)obj->String();
  (void)obj->DebugString();
  (void)base::ToJson(sfs::SanitizedObject(*obj));
  for (size_t i = 0; i < obj->size(); ++i) {
    (void)sfs::RedactSfsValue(obj->ValueAt(i));
    (void)sfs::IsSensitiveSfsKey(obj->Keys()[i]);
  }
  return 0;
}
