// This program's version and release channel, and the rules for reading and ordering version
// texts ("v0.2.0", "0.2.0-beta.29").
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/text.h"

namespace ostvald::companion {

// Build settings (CMake OSTVALD_VERSION and OSTVALD_CHANNEL).
std::string_view Version();
std::string_view Channel();

// Surrounding white space removed, then one leading "v", then one leading "V".
std::string Normalize(std::string_view v);

struct VersionParts {
  std::array<int64_t, 3> numbers{};  // major, minor, patch; a missing or unreadable piece is 0
  std::string pre;                   // the text after the first "-", empty for a release
};
VersionParts SplitPre(std::string_view v);

// -1, 0 or 1 as a is older than, the same as, or newer than b. The three numbers decide
// first; with equal numbers a release is newer than any pre-release, and two pre-releases
// compare their dot-separated pieces in order: numbers as numbers ("beta.100" is newer than
// "beta.29"), a number below a word, words byte by byte, and more pieces newer than fewer.
int Compare(std::string_view a, std::string_view b);

// The first value that is not empty once surrounding white space is removed, trimmed.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

using base::TrimSpace;

}  // namespace ostvald::companion
