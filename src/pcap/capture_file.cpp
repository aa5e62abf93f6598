#include "pcap/capture_file.h"
#include "base/sys_file.h"

#include <cerrno>
#include <utility>

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include "base/files.h"
#include "pcap/huge_pages.h"

namespace ostvald::pcap {

namespace {

constexpr int64_t kLargeFile = int64_t(8) << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { base::CloseFd(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Result<CaptureFile> CaptureFile::Open(const std::filesystem::path& path) {
  // A FIFO without a writer must not hold the open; it is refused below.
  const int raw_fd = base::OpenFdForReadNoWait(path);
  if (raw_fd < 0) return std::unexpected(base::ErrnoError("open", path, errno));
  Fd fd(raw_fd);
  const auto st = base::StatFd(fd.get());
  if (!st) return std::unexpected(base::ErrnoError("stat", path, errno));
  if (auto refused = base::NotRegularFileError(path, st->kind)) return std::unexpected(std::move(*refused));
  CaptureFile file;
  const int64_t size = st->size;
#ifndef _WIN32
  if (size >= kLargeFile) {
    // A mapping: the file's pages come from the system's cache as they are walked and can be
    // let go once walked. A file that grows meanwhile is read up to its size at the start.
    void* region = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (region == MAP_FAILED) return std::unexpected(base::ErrnoError("map", path, errno));
    file.region_ = region;
    file.region_len_ = size_t(size);
    file.mapped_ = true;
    file.bytes_ = base::ByteView(static_cast<const uint8_t*>(region), size_t(size));
    return file;
  }
#else
  if (size >= kLargeFile) {
    // Rounded up to whole huge pages: the last one would otherwise be a run of small ones.
    const size_t len = (size_t(size) + kHugePage - 1) & ~(kHugePage - 1);
    void* region = AllocateHugePageAligned(len);
    if (!region) return std::unexpected(base::ErrnoError("allocate memory for", path, errno));
    file.region_ = region;
    file.region_len_ = len;
    AdviseHugePages(region, len);
    auto* out = static_cast<uint8_t*>(region);
    size_t done = 0;
    while (done < size_t(size)) {
      const int64_t n = base::ReadFd(fd.get(), out + done, size_t(size) - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::ErrnoError("read", path, errno));
      }
      if (n == 0) break;  // the file shrank meanwhile: what was there is what it holds
      done += size_t(n);
    }
    file.bytes_ = base::ByteView(out, done);
    return file;
  }
#endif
  auto data = base::ReadRegularFile(path);
  if (!data) return std::unexpected(data.error());
  file.small_ = std::move(*data);
  file.bytes_ = base::AsBytes(file.small_);
  return file;
}

CaptureFile::CaptureFile(CaptureFile&& other) noexcept { *this = std::move(other); }

CaptureFile& CaptureFile::operator=(CaptureFile&& other) noexcept {
  if (this == &other) return *this;
  Release();
  region_ = std::exchange(other.region_, nullptr);
  region_len_ = std::exchange(other.region_len_, 0);
  mapped_ = std::exchange(other.mapped_, false);
  small_ = std::move(other.small_);
  bytes_ = region_ ? other.bytes_ : base::AsBytes(small_);
  other.bytes_ = {};
  return *this;
}

CaptureFile::~CaptureFile() { Release(); }

void CaptureFile::ReleaseResident() {
#ifndef _WIN32
  // The mapping is private and never written, so dropping its pages loses nothing.
  if (mapped_) ::madvise(region_, region_len_, MADV_DONTNEED);
#endif
}

void CaptureFile::Release() {
#ifndef _WIN32
  if (mapped_) {
    ::munmap(region_, region_len_);
  } else if (region_) {
    FreeHugePageAligned(region_, region_len_);
  }
#else
  if (region_) FreeHugePageAligned(region_, region_len_);
#endif
  region_ = nullptr;
  region_len_ = 0;
  mapped_ = false;
  bytes_ = {};
}

}  // namespace ostvald::pcap
