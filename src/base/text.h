// Small text helpers shared by every module: ASCII-only on purpose, because the texts they
// touch (game commands, tags, flags, JSONL lines) are compared byte-wise, never by locale.
#pragma once

#include <string>
#include <string_view>

namespace ostvald::base {

// `s` without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// `s` with A-Z turned into a-z; other bytes unchanged.
std::string LowerAscii(std::string_view s);
// Whether `a` and `b` are equal once A-Z are taken as a-z.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Whether `s` is one or more of the digits 0-9 and nothing else.
bool AllDigits(std::string_view s);

}  // namespace ostvald::base
