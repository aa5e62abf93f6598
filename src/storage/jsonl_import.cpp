// Importing observation JSONL: every line is read back, completed, stored in its own
// transaction, and, when it was new, appended to the export file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <spanstream>

#include "base/files.h"
#include "observe/formation.h"
#include "storage/jsonl_reader.h"
#include "storage/store.h"

namespace ostvald::storage {

using base::Status;

namespace fs = std::filesystem;

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Appends new lines to the export file. It is opened on the first line and kept open for the
// import; every line is written with one write call, so a crash never leaves half a line.
class ExportAppender {
 public:
  explicit ExportAppender(fs::path path) : path_(std::move(path)) {}
  ExportAppender(const ExportAppender&) = delete;
  ExportAppender& operator=(const ExportAppender&) = delete;
  ~ExportAppender() { (void)Close(); }

  Status Append(std::string_view line) {
    if (fd_ < 0) {
      if (path_.has_parent_path()) {
        if (auto st = base::MakeDirs(path_.parent_path(), 0700); !st) return st;
      }
      fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0) return std::unexpected(base::ErrnoError("open", path_, errno));
    }
    buf_.assign(line);
    buf_.push_back('\n');
    size_t off = 0;
    while (off < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::ErrnoError("write", path_, errno));
      }
      off += size_t(n);
    }
    return {};
  }

  Status Close() {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(base::ErrnoError("close", path_, errno));
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace

ImportResult Store::ImportJSONLReader(const base::Context& ctx, std::istream& reader, const fs::path& source_path,
                                      const fs::path& raw_dir, const fs::path& export_path) {
  ImportResult result;
  const bool exporting = !export_path.empty() && !source_path.empty() &&
                         export_path.lexically_normal() != source_path.lexically_normal();
  ExportAppender exporter(export_path);
  auto stop = [&](base::Error e) {
    result.status = std::unexpected(std::move(e));
    return result;
  };

  JSONLLineReader lines(reader);
  for (;;) {
    if (auto err = ctx.Err()) return stop(*err);
    auto next = lines.Next();
    if (!next) return stop(next.error());
    if (!*next) break;
    const std::string_view line = TrimSpace(**next);
    if (line.empty()) continue;

    auto obs = observe::ParseObservationLine(line);
    if (!obs) return stop(base::Error::Wrap("decode observation JSONL", obs.error()));
    // Enriching ends with the classification Save would apply, so the normalised line is
    // also the JSON that gets stored.
    observe::EnrichObservation(&*obs);
    const std::string normalised = observe::ObservationJSON(*obs);

    auto inserted = saveClassified(*obs, normalised, raw_dir);
    if (!inserted) return stop(inserted.error());
    if (!*inserted) continue;
    ++result.added;
    if (exporting) {
      if (auto st = exporter.Append(normalised); !st) return stop(st.error());
    }
  }
  if (auto st = exporter.Close(); !st) return stop(st.error());
  return result;
}

ImportResult Store::ImportJSONL(const base::Context& ctx, const fs::path& path, const fs::path& raw_dir,
                                const fs::path& export_path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ImportResult r;
    r.status = std::unexpected(base::ErrnoError("open", path, errno));
    return r;
  }
  return ImportJSONLReader(ctx, in, path, raw_dir, export_path);
}

ImportResult Store::ImportJSONLBytes(const base::Context& ctx, std::string_view data, const fs::path& source_path,
                                     const fs::path& raw_dir, const fs::path& export_path) {
  if (TrimSpace(data).empty()) return {};
  std::ispanstream in(std::span<const char>(data.data(), data.size()));
  return ImportJSONLReader(ctx, in, source_path, raw_dir, export_path);
}

}  // namespace ostvald::storage
