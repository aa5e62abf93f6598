// The credential store against a real Secret Service: a private gnome-keyring-daemon that
// ctest starts through with_secret_service.sh. Run directly, the tests skip rather than
// touch the user's own keyring.
#include "syncclient/credentials.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace ostvald::syncclient {
namespace {

constexpr std::string_view kOrigin = "https://api.quorvan.example";

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* marker = std::getenv("OSTVALD_PRIVATE_SECRET_SERVICE");
    if (marker == nullptr || std::string(marker) != "1")
      GTEST_SKIP() << "needs the private Secret Service of with_secret_service.sh";
    ASSERT_TRUE(DeleteRefreshToken(kOrigin));
  }
};

// What the store holds under the target name, read by an independent client.
std::string LookupWithSecretTool() {
  FILE* p = ::popen("secret-tool lookup target 'QUORVAN Companion Device Session (https://api.quorvan.example)' 2>/dev/null", "r");
  if (p == nullptr) return "<no secret-tool>";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(KeyringTest, SaveLoadDeleteRoundTrip) {
  auto nothing = LoadRefreshToken(kOrigin);
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_EQ(*nothing, "");

  const std::string token = "ref-\x01\xff-token with spaces and \xc3\xbc";
  ASSERT_TRUE(SaveRefreshToken(kOrigin, token));
  auto loaded = LoadRefreshToken(kOrigin);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, token);  // the exact bytes

  // Saving again replaces the one credential.
  ASSERT_TRUE(SaveRefreshToken(kOrigin, "ref-second"));
  EXPECT_EQ(*LoadRefreshToken(kOrigin), "ref-second");
  if (std::system("command -v secret-tool >/dev/null 2>&1") == 0) {
    EXPECT_EQ(LookupWithSecretTool(), "ref-second");
  }

  ASSERT_TRUE(DeleteRefreshToken(kOrigin));
  EXPECT_EQ(*LoadRefreshToken(kOrigin), "");
  ASSERT_TRUE(DeleteRefreshToken(kOrigin));  // deleting twice is no error
}

TEST_F(KeyringTest, EmptyTokenLeavesTheStoredOneAlone) {
  ASSERT_TRUE(SaveRefreshToken(kOrigin, "ref-kept"));
  ASSERT_FALSE(SaveRefreshToken(kOrigin, ""));
  EXPECT_EQ(*LoadRefreshToken(kOrigin), "ref-kept");
  ASSERT_TRUE(DeleteRefreshToken(kOrigin));
}

}  // namespace
}  // namespace ostvald::syncclient
