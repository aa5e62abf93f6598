#include "base/files.h"
#include "base/sys_file.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostvald::base {
namespace {

namespace fs = std::filesystem;

TEST(Files, AtomicWriteWithModeAndMissingFileKind) {
  const fs::path dir = fs::temp_directory_path() / ("ostvald-files-" + std::to_string(ProcessId()));
  fs::remove_all(dir);
  ASSERT_TRUE(MakeDirs(dir / "a" / "b", 0700));
  const fs::path file = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(WriteFileAtomic(file, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(file, "two", 0600));
  auto content = ReadFile(file);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "two");
#ifndef _WIN32  // Windows files have no permission bits; the user's profile guards them
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1)
      << "no temporary file is left behind";

  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos);
  EXPECT_TRUE(RemoveFile(dir / "nope"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostvald::base
