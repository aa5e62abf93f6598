// Reads frames from arbitrary bytes until the first error: no input may crash, hang or
// allocate past the frame limits.
#include <cstddef>
#include <cstdint>

#include "sfs/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostvald::sfs::MemorySource src({data, size});
  while (ostvald::sfs::ReadPacket(src)) {
  }
  return 0;
}
