#include "pcap/tail.h"
#include "base/sys_file.h"

#include <cerrno>
#include <memory>

#include "base/files.h"

namespace ostvald::pcap {

namespace {

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { base::CloseFd(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Reads exactly `len` bytes at `offset`; a file that ends early is an error.
base::Status ReadAt(int fd, const std::filesystem::path& path, uint8_t* out, size_t len, int64_t offset) {
  size_t done = 0;
  while (done < len) {
    const int64_t n = base::ReadAtFd(fd, out + done, len - done, offset + int64_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("read", path, errno));
    }
    if (n == 0)
      return base::Failf("read {}: unexpected end of file after {} of {} bytes", path.string(), done, len);
    done += size_t(n);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<Packet>> ClassicTail::ReadNew(const std::filesystem::path& path) {
  return ReadNew(path, true);
}

base::Result<std::vector<Packet>> ClassicTail::ReadNew(const std::filesystem::path& path, bool may_restart) {
  // A FIFO put in the capture's place must not hold the poll; it is refused below.
  const int fd = base::OpenFdForReadNoWait(path);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", path, errno));
  FileCloser closer(fd);
  const auto st = base::StatFd(fd);
  if (!st) return std::unexpected(base::ErrnoError("stat", path, errno));
  if (auto refused = base::NotRegularFileError(path, st->kind)) return std::unexpected(std::move(*refused));
  const int64_t size = st->size;

  // A writer that starts a new file under the same name (a new capture, a rotated one) gives
  // a new inode; its bytes have nothing to do with the offset read so far.
  const bool replaced = ready_ && (st->device != device_ || st->inode != inode_);
  if (replaced || (ready_ && size < file_pos_)) {
    *this = ClassicTail();
    if (!may_restart) return std::vector<Packet>{};
    return ReadNew(path, false);
  }
  if (corrupt_) return std::unexpected(*corrupt_);

  if (!ready_) {
    if (size < 24) return std::vector<Packet>{};
    uint8_t header[24];
    if (auto s = ReadAt(fd, path, header, sizeof header, 0); !s) return std::unexpected(s.error());
    auto h = ReadClassicHeader(base::ByteView(header, sizeof header));
    if (!h) return std::unexpected(h.error());
    hdr_ = *h;
    file_pos_ = 24;
    ready_ = true;
    device_ = st->device;
    inode_ = st->inode;
  }

  // Without new bytes the unfinished record stays unfinished: parsing it again would only copy it.
  if (size == file_pos_) return std::vector<Packet>{};

  // New bytes go into fresh storage with the unfinished record in front, so the bytes of
  // packets already handed out are never written again.
  auto buffer = std::make_shared<base::Bytes>();
  buffer->reserve(pending_.size() + size_t(size - file_pos_));
  buffer->assign(pending_.begin(), pending_.end());
  if (size > file_pos_) {
    const size_t old = buffer->size();
    buffer->resize(old + size_t(size - file_pos_));
    if (auto s = ReadAt(fd, path, buffer->data() + old, buffer->size() - old, file_pos_); !s)
      return std::unexpected(s.error());
    file_pos_ = size;
  }

  std::shared_ptr<const base::Bytes> owner = buffer;
  auto records = ParseClassicRecords(*owner, hdr_, owner);
  if (!records) return std::unexpected(records.error());
  pending_.assign(owner->begin() + std::ptrdiff_t(records->consumed), owner->end());
  if (pending_.size() >= 16) {
    const uint32_t claimed = base::Load32(hdr_.order, pending_.data() + 8);
    if (claimed > kMaxRecordLength) {
      corrupt_ = base::Error(fmt::format(
          "pcap: record at offset {} of {} claims {} bytes (more than {}); the capture file is corrupt",
          file_pos_ - int64_t(pending_.size()), path.string(), claimed, kMaxRecordLength));
      pending_.clear();
      pending_.shrink_to_fit();
      // The packets of the complete records before it are still good.
      if (records->packets.empty()) return std::unexpected(*corrupt_);
    }
  }
  return std::move(records->packets);
}

}  // namespace ostvald::pcap
