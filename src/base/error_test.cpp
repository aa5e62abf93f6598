/*
 * Checks that kinds and codes stay findable through layers of wrapping, while the outer error
 * keeps a text, kind and code of its own.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace ostvald::base {
namespace {

TEST(Error, WrapKeepsCauseReachableAndMarkKeepsText) {
  Error eof("EOF", ErrorKind::kEndOfInput);
  Error dead = Error::Mark(ErrorKind::kDeadConnection, eof);
  Error wrapped = Error::Wrap("read header", dead);
  EXPECT_EQ(dead.text(), "EOF");
  EXPECT_EQ(wrapped.text(), "read header: EOF");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kEndOfInput));
  EXPECT_TRUE(wrapped.Is(ErrorKind::kDeadConnection));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kNotFound));
  ASSERT_NE(wrapped.cause(), nullptr);
  // The wrapper's own kind is kNone, so the marker's kind sits one step down the chain.
  EXPECT_EQ(wrapped.cause()->kind(), ErrorKind::kDeadConnection);
}

// A kind of a higher layer, declared where that layer makes its errors.
constexpr ErrorKind kRefused{"refused"};

TEST(Error, FindReachesACodedErrorOfALayersOwnKindThroughWrapping) {
  Error refused("QUORVAN: expired", kRefused, 401);
  Error wrapped = Error::Wrap("synced 100 formations then failed", refused);
  EXPECT_FALSE(wrapped.Is(ErrorKind::kNotFound));
  const Error* found = wrapped.Find(kRefused);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), 401);
  EXPECT_EQ(found->text(), "QUORVAN: expired");
  // The code is not carried outwards: the wrapper has the default 0, and a caller reaches 401 only
  // through Find.
  EXPECT_EQ(wrapped.code(), 0);
  EXPECT_EQ(wrapped.Find(ErrorKind::kNotFound), nullptr);
}

TEST(Error, FailfFormatsIntoResult) {
  // Also covers the conversion of Failf's unexpected value into a Result of another type.
  Result<int> r = Failf("frame body too large: {} bytes (max {})", 5, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "frame body too large: 5 bytes (max 4)");
}

}  // namespace
}  // namespace ostvald::base
