/*
 * Reads, writes and replaces files through descriptor calls, and turns their failures into errors
 * that name the operation and the path. Those calls leave their cause in errno, so code that must
 * close or remove something first saves it before the clean-up can overwrite it. Reads and writes
 * loop, because one call may move fewer bytes than asked, and start again on EINTR. Both writers
 * go through WriteAll, which leaves closing the descriptor to its caller.
 */
#include "base/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "base/sha256.h"
#include "base/sys_file.h"

namespace ostvald::base {

Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path.string(), std::strerror(err));
  // strerror capitalises; house errors are lower case.
  const size_t colon = text.rfind(": ");
  // Searching from the end skips a ": " inside the path: in "open a: B: No such file or directory"
  // only the N is lowered.
  if (colon != std::string::npos && colon + 2 < text.size())
    text[colon + 2] = char(std::tolower(static_cast<unsigned char>(text[colon + 2])));
  return Error(std::move(text), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kNone);
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  const int fd = OpenFd(path, O_RDONLY);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  std::string out;
  // The size only saves reallocations; the loop reads to the end even when it is zero or stat
  // fails.
  if (auto st = StatFd(fd); st && st->size > 0) out.reserve(size_t(st->size));
  char buf[1 << 16];
  for (;;) {
    const int64_t n = ReadFd(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      CloseFd(fd);
      return std::unexpected(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  CloseFd(fd);
  return out;
}

std::optional<Error> NotRegularFileError(const std::filesystem::path& path, FileKind kind) {
  const char* text = nullptr;
  switch (kind) {
    case FileKind::kRegular:
      return std::nullopt;
    case FileKind::kFifo:
      text = "a FIFO";
      break;
    case FileKind::kCharDevice:
      text = "a character device";
      break;
    case FileKind::kBlockDevice:
      text = "a block device";
      break;
    case FileKind::kDirectory:
      text = "a directory";
      break;
    case FileKind::kSocket:
      text = "a socket";
      break;
    case FileKind::kOther:
      text = "not a file";
      break;
  }
  return Error(fmt::format("{} is not a regular file ({})", path.string(), text));
}

Result<std::string> ReadRegularFile(const std::filesystem::path& path) {
  const int fd = OpenFdForReadNoWait(path);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  // Looks at the open descriptor, not the path again, so the file that is checked is the one that
  // is read.
  const auto st = StatFd(fd);
  if (!st) {
    const int err = errno;
    CloseFd(fd);
    return std::unexpected(ErrnoError("stat", path, err));
  }
  if (auto refused = NotRegularFileError(path, st->kind)) {
    CloseFd(fd);
    return std::unexpected(*refused);
  }
  // Fixes the upper limit of the read: bytes appended after this point are left out.
  std::string out(size_t(st->size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const int64_t n = ReadFd(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      CloseFd(fd);
      return std::unexpected(ErrnoError("read", path, err));
    }
    if (n == 0) break;  // shrank meanwhile: what is there is what it holds
    done += size_t(n);
  }
  CloseFd(fd);
  // Drops the unused zero bytes: if the size was 100 and the read ended at 60, 60 remain.
  out.resize(done);
  return out;
}

Result<int64_t> FileSize(const std::filesystem::path& path) {
  auto st = StatPath(path);
  if (!st) return std::unexpected(ErrnoError("stat", path, errno));
  return st->size;
}

Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  if (auto st = StatPath(dir)) {
    if (st->IsDir()) return Ok();
    return std::unexpected(ErrnoError("mkdir", dir, ENOTDIR));
  }
  const auto parent = dir.parent_path();
  // A root directory is its own parent, so the second test ends the recursion there; a relative
  // path ends it with an empty parent.
  if (!parent.empty() && parent != dir) {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  // EEXIST covers a directory that someone else created between the check above and this call.
  if (MakeDir(dir, int(mode)) != 0 && errno != EEXIST) return std::unexpected(ErrnoError("mkdir", dir, errno));
  return Ok();
}

Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  size_t off = 0;
  while (off < data.size()) {
    const int64_t n = WriteFd(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", path, errno));
    }
    // After a short write the next round sends the rest: with 4 of 10 bytes written, it starts at
    // offset 4 with 6 left.
    off += size_t(n);
  }
  return Ok();
}

Status WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const int fd = OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC, int(mode));
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  (void)ChmodFd(fd, int(mode));
  if (auto st = WriteAll(fd, data, path); !st) {
    CloseFd(fd);
    return st;
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (CloseFd(fd) != 0) return std::unexpected(ErrnoError("close", path, errno));
  return Ok();
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary shares the target's directory so that the rename stays within one file system;
  // the random part keeps concurrent writers apart.
  const auto tmp = dir / ("." + path.filename().string() + "." + HexEncode(RandomBytes(6)) + ".tmp");
  const int fd = OpenFd(tmp, O_WRONLY | O_CREAT | O_EXCL, int(mode));
  if (fd < 0) return std::unexpected(ErrnoError("create", tmp, errno));
  // For failures while fd is still open. Taking err by value means errno is read before the
  // clean-up runs. A failed close is handled separately below, so that fd is not closed twice.
  auto fail = [&](std::string_view op, int err) {
    CloseFd(fd);
    RemovePath(tmp);
    return std::unexpected(ErrnoError(op, tmp, err));
  };
  // The umask may have narrowed the mode; the caller asked for exactly this one.
  if (ChmodFd(fd, int(mode)) != 0) return fail("chmod", errno);
  if (auto st = WriteAll(fd, data, tmp); !st) {
    CloseFd(fd);
    RemovePath(tmp);
    return st;
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (SyncFd(fd) != 0) return fail("sync", errno);
  if (CloseFd(fd) != 0) {
    const int err = errno;
    RemovePath(tmp);
    return std::unexpected(ErrnoError("close", tmp, err));
  }
  if (RenamePath(tmp, path) != 0) {
    const int err = errno;
    RemovePath(tmp);
    return std::unexpected(ErrnoError("rename", path, err));
  }
  return Ok();
}

Status RemoveFile(const std::filesystem::path& path) {
  if (RemovePath(path) != 0 && errno != ENOENT) return std::unexpected(ErrnoError("remove", path, errno));
  return Ok();
}

Result<TempDir> TempDir::Create(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return Failf("create temporary directory: {}", ec.message());
  std::string tmpl = (tmp / (std::string(prefix) + "XXXXXX")).string();
  // Works on tmpl in place, which afterwards holds the path of the new directory.
  if (!MakeTempDir(tmpl)) return std::unexpected(ErrnoError("create temporary directory", tmpl, errno));
  return TempDir(std::filesystem::path(tmpl));
}

Status TempDir::Remove() {
  // An empty path marks an object that owns nothing, because it was moved from or already removed.
  if (path_.empty()) return Ok();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) return Failf("remove {}: {}", path_.string(), ec.message());
  // Cleared only on success, so after a failure the destructor tries once more.
  path_.clear();
  return Ok();
}

}  // namespace ostvald::base
