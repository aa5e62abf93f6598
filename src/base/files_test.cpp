#include "base/files.h"
#include "base/sys_file.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#endif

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

// Something other than a disk file named as an input is refused at once with its kind, never
// waited on: a pipe with no writer, a device, a folder. Windows names its pipes and
// devices differently, and says the same.
TEST(Files, InputsThatAreNotRegularFilesAreRefusedByKind) {
  const fs::path dir = fs::temp_directory_path() / ("ostvald-kinds-" + std::to_string(ProcessId()));
  fs::remove_all(dir);
  ASSERT_TRUE(MakeDirs(dir, 0700));
#ifdef _WIN32
  const fs::path pipe = L"\\\\.\\pipe\\ostvald-kinds-" + std::to_wstring(ProcessId());
  HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const fs::path device = L"NUL";
#else
  const fs::path pipe = dir / "feed";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path device = "/dev/null";
#endif
  struct Case {
    fs::path path;
    std::string kind;
  };
  for (const Case& c : std::vector<Case>{{pipe, "a FIFO"}, {device, "a character device"}, {dir, "a directory"}}) {
    auto read = ReadRegularFile(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().text(), c.path.string() + " is not a regular file (" + c.kind + ")");
  }
#ifdef _WIN32
  CloseHandle(server);
#endif

  const fs::path file = dir / "input.jsonl";
  ASSERT_TRUE(WriteFile(file, "line one\nline two\n", 0600));
  auto read = ReadRegularFile(file);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "line one\nline two\n");
  auto missing = ReadRegularFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "nope").string() + ": no such file or directory");
  fs::remove_all(dir);
}

// The calls the export file and the store need on both systems: a cut by name and by
// descriptor, a flush by name, the kind, size and identity of a file.
TEST(Files, TruncateSyncAndStat) {
  const fs::path dir = fs::temp_directory_path() / ("ostvald-truncate-" + std::to_string(ProcessId()));
  fs::remove_all(dir);
  ASSERT_TRUE(MakeDirs(dir, 0700));
  const fs::path file = dir / "observations.jsonl";
  ASSERT_TRUE(WriteFile(file, "{\"a\":1}\n{\"b\"", 0600));

  ASSERT_EQ(TruncatePath(file, 8), 0);
  EXPECT_EQ(*ReadFile(file), "{\"a\":1}\n");
  const int fd = OpenFd(file, O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "{\"c\":3}\n", file));
  ASSERT_EQ(TruncateFd(fd, 8), 0);
  ASSERT_EQ(CloseFd(fd), 0);
  EXPECT_EQ(*ReadFile(file), "{\"a\":1}\n");
  EXPECT_EQ(SyncPath(file), 0);
  EXPECT_EQ(SyncDir(dir), 0);

  auto by_name = StatPath(file);
  ASSERT_TRUE(by_name);
  EXPECT_TRUE(by_name->IsRegular());
  EXPECT_EQ(by_name->size, 8);
  const int reader = OpenFdForReadNoWait(file);
  ASSERT_GE(reader, 0);
  auto by_fd = StatFd(reader);
  CloseFd(reader);
  ASSERT_TRUE(by_fd);
  EXPECT_EQ(by_fd->device, by_name->device);
  EXPECT_EQ(by_fd->inode, by_name->inode);
  EXPECT_TRUE(StatPath(dir)->IsDir());

  EXPECT_NE(TruncatePath(dir / "nope", 0), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(SyncPath(dir / "nope"), 0);
  EXPECT_EQ(errno, ENOENT);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostvald::base
