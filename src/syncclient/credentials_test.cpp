// The credential store's rules that hold without a Secret Service.
#include "syncclient/credentials.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostvald::syncclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kOrigin = "https://api.quorvan.example";

// Points the session bus at nothing, so no real keyring can be reached or changed.
void CutOffSessionBus() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ostvald-test-bus", 1);
  ::unsetenv("DISPLAY");
}

TEST(Credentials, EmptyTokenIsRefusedBeforeTheStore) {
  CutOffSessionBus();
  auto saved = SaveRefreshToken(kOrigin, "");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "empty refresh token");
}

TEST(Credentials, StoreFailuresNameTheStoreButNeverTheSecret) {
  CutOffSessionBus();
  const std::string secret = "ref-9f8e7d6c5b4a-secret";
  auto saved = SaveRefreshToken(kOrigin, secret);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text(), StartsWith("Secret Service write: "));
  EXPECT_THAT(saved.error().text(), Not(HasSubstr(secret)));

  auto loaded = LoadRefreshToken(kOrigin);
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().text(), StartsWith("Secret Service read: "));

  auto deleted = DeleteRefreshToken(kOrigin);
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error().text(), StartsWith("Secret Service delete: "));
}

}  // namespace
}  // namespace ostvald::syncclient
