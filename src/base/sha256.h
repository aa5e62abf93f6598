#pragma once

#include <array>
#include <string>

#include "base/bytes.h"

namespace ostvald::base {

std::array<uint8_t, 32> Sha256(ByteView data);
// Lower-case hexadecimal digest.
std::string Sha256Hex(ByteView data);
std::string HexEncode(ByteView data);
// Cryptographically random bytes.
Bytes RandomBytes(size_t n);

}  // namespace ostvald::base
