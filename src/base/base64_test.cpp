/*
 * Covers Base64 in both directions and, beside it, the SHA-256 hex digest and the length of random
 * bytes.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace ostvald::base {
namespace {

TEST(Base64, RoundTripsAndRejectsSloppyText) {
  // Lengths 0 to 6 reach each remainder of three, with and without a full group before it.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = Base64Encode(AsBytes(s));
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(ToString(*dec), s);
  }
  EXPECT_EQ(Base64Encode(AsBytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(AsBytes("fo")), "Zm8=");
  // Includes wrong lengths, misplaced padding, characters outside the alphabet and, in "Zm9=" and
  // "Zh==", leftover bits that are not zero.
  for (const char* bad : {"Zm8", "Zm8==", "Zm9=", "Z===", "Zm 8=", "Zm-8", "=Zm8", "Zg=a", "Zh=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Sha256, KnownDigest) {
  EXPECT_EQ(Sha256Hex(AsBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(RandomBytes(16).size(), 16u);
}

}  // namespace
}  // namespace ostvald::base
