/*
 * Checks which texts ConstantTimeEqual calls equal; the time it takes is not measured.
 */
#include "base/constant_time.h"

#include <gtest/gtest.h>

#include <string>

namespace ostvald::base {
namespace {

TEST(ConstantTimeEqual, EqualOnlyForTheSameBytes) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // The explicit length of 32 keeps the text behind the NUL, so that case gets past the length
  // check and is decided by the bytes.
  struct Case {
    std::string other;
    bool equal;
  } cases[] = {
      {token, true},
      {"1123456789abcdef0123456789abcdef", false},  // first byte
      {"0123456789abcdef0123456789abcdee", false},  // last byte
      {token.substr(0, 31), false},                 // a prefix
      {token + "0", false},
      {"", false},
      {std::string("0123456789abcdef\0" "123456789abcdef", 32), false},  // a NUL inside
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(token, c.other), c.equal) << c.other;
  // Two empty texts have nothing to differ in.
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace ostvald::base
