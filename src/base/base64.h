// Standard-alphabet Base64 with strict padding: decoders must tell valid from invalid
// text exactly, so nothing is forgiven (no missing padding, no whitespace, no stray bits).
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace ostvald::base {

std::string Base64Encode(ByteView data);
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace ostvald::base
