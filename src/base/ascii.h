// ASCII character classes for texts that come from outside (request lines, URLs): byte-wise,
// never by locale.
#pragma once

#include <string_view>

namespace ostvald::base {

// The value of a hexadecimal digit (either case); -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether every byte is a visible ASCII character (0x21-0x7e): no space, control or byte
// above 0x7e. True for the empty text.
constexpr bool AllVisibleAscii(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

}  // namespace ostvald::base
