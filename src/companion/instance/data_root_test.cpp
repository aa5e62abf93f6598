#include "companion/instance/data_root.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace ostvald::companion {
namespace {

TEST(DataRoot, AccountDirectoryFollowsTheAllianceScope) {
  const std::filesystem::path root = "/data";
  auto dir_of = [&](std::string alliance, std::string observer_alliance) {
    syncclient::AuthorizedUser user;
    user.alliance_id = std::move(alliance);
    user.observer.alliance_id = std::move(observer_alliance);
    return AccountDataDirectory(root, user);
  };
  auto plain = dir_of("abc1", "");
  ASSERT_TRUE(plain);
  // SHA-256("ABC1"), first 16 bytes.
  EXPECT_EQ(*plain, root / "accounts" / "cac8a6f76f081eebad8fd58f6d92beca");
  EXPECT_EQ(*dir_of("Abc1", ""), *plain);
  EXPECT_EQ(*dir_of(" abc1\t", "other"), *plain);
  EXPECT_EQ(*dir_of("  ", "ABC1"), *plain);  // the observer's alliance when the user has none
  auto none = dir_of(" ", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "verified account has no alliance scope");
}

class DataDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::filesystem::temp_directory_path() / ("ostvald-dataroot-" + std::to_string(::getpid()));
    std::filesystem::remove_all(tmp_);
    std::filesystem::create_directories(tmp_ / "checkout" / "cmake");
    std::ofstream(tmp_ / "checkout" / "CMakeLists.txt") << "project(x)\n";
    std::ofstream(tmp_ / "checkout" / "cmake" / "modules.cmake") << "\n";
    std::filesystem::create_directories(tmp_ / "elsewhere");
    old_cwd_ = std::filesystem::current_path();
    ::unsetenv(kDataDirEnv);
    ::setenv("XDG_DATA_HOME", (tmp_ / "xdg").c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(tmp_);
  }
  std::filesystem::path tmp_, old_cwd_;
};

TEST_F(DataDirectoryTest, EnvironmentThenCheckoutThenUserFolder) {
  std::filesystem::current_path(tmp_ / "checkout");
  ::setenv(kDataDirEnv, "relative/root", 1);
  EXPECT_EQ(*DataDirectory(), "relative/root");  // as it stands, even inside a checkout

  ::unsetenv(kDataDirEnv);
  EXPECT_EQ(*DataDirectory(), tmp_ / "checkout" / "data");

  // This test program lives in a build tree below the repository's own checkout.
  std::filesystem::current_path(tmp_ / "elsewhere");
  auto from_exe = DataDirectory();
  ASSERT_TRUE(from_exe);
  EXPECT_EQ(from_exe->filename(), "data");
  EXPECT_TRUE(IsSourceCheckout(from_exe->parent_path())) << *from_exe;
}

TEST_F(DataDirectoryTest, NeverBesideAnInstalledProgram) {
  // A copy of the test program outside any checkout stands in for an installed one.
  const auto installed = tmp_ / "opt" / "bin" / "program";
  std::filesystem::create_directories(installed.parent_path());
  std::filesystem::copy_file("/proc/self/exe", installed);
  std::filesystem::current_path(tmp_ / "elsewhere");
  const std::string cmd = installed.string() + " --gtest_filter=DataDirectoryProbe.DISABLED_Print --gtest_also_run_disabled_tests";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096] = {0};
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_NE(out.find("data root: " + (tmp_ / "xdg" / "quorvan-companion").string() + "\n"), std::string::npos) << out;
}

// Run by the test above in a copy of this program outside the checkout.
TEST(DataDirectoryProbe, DISABLED_Print) {
  auto dir = DataDirectory();
  std::printf("data root: %s\n", dir ? dir->c_str() : dir.error().text().c_str());
}

}  // namespace
}  // namespace ostvald::companion
