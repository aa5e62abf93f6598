// Comparing secrets (session tokens) without giving away, through the time taken, how many
// leading bytes of a guess were right.
#pragma once

#include <string_view>

namespace ostvald::base {

// True when `a` and `b` hold the same bytes. The time depends only on their lengths: a
// length that differs is answered at once (the length of a token is no secret), equal
// lengths are compared to the end whatever the first difference.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ostvald::base
