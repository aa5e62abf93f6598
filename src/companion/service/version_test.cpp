#include "companion/service/version.h"

#include <gtest/gtest.h>

namespace ostvald::companion {
namespace {

TEST(Version, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v0.2.0", "0.2.0-beta.29", 1},           // a release is newer than its pre-releases
      {"0.2.0-beta.29", "0.2.0", -1},
      {"0.2.0-beta.29", "V0.2.0-beta.29", 0},
      {" v1.2.3 ", "1.2.3", 0},
      {"0.10.0", "0.9.9", 1},                   // numbers compare as numbers
      {"1.2", "1.2.0", 0},                      // a missing piece is 0
      {"1.x.3", "1.0.3", 0},                    // so is one that does not read
      {"0.2.0-beta.100", "0.2.0-beta.29", 1},   // pre-release numbers too
      {"0.2.0-beta.9", "0.2.0-beta.10", -1},
      {"0.2.0-beta.029", "0.2.0-beta.29", 0},
      {"0.2.0-beta", "0.2.0-beta.1", -1},       // fewer pieces are older
      {"0.2.0-alpha.5", "0.2.0-beta.1", -1},    // words byte by byte
      {"0.2.0-1", "0.2.0-beta", -1},            // a number is below a word
      {"0.2.0-rc.1", "0.3.0-alpha", -1},        // the numbers decide first
      {"2.0.0", "10.0.0", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Version, NormalizeAndSplit) {
  EXPECT_EQ(Normalize("  v0.2.0\n"), "0.2.0");
  EXPECT_EQ(Normalize("vV1.0"), "1.0");  // one of each, in that order
  EXPECT_EQ(Normalize("Vv1.0"), "v1.0");
  const VersionParts p = SplitPre("1.22.333.4-beta.7-x");
  EXPECT_EQ(p.numbers, (std::array<int64_t, 3>{1, 22, 333}));
  EXPECT_EQ(p.pre, "beta.7-x");
  EXPECT_EQ(SplitPre("99999999999999999999.1").numbers[0], 0);  // an overflowing piece reads as 0
  EXPECT_EQ(FirstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(FirstNonEmpty({" ", ""}), "");
}

}  // namespace
}  // namespace ostvald::companion
