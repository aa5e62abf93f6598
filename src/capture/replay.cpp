#include "capture/replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <streambuf>

#include "base/context.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "capture/board_saves.h"
#include "capture/capture_input.h"
#include "capture/data_paths.h"
#include "capture/identity_probe.h"
#include "observe/formation.h"

namespace ostvald::capture {

std::mutex replay_mu;

namespace {

// The per-session JSONL file. The decoder flushes after every line, which a live reader of
// the file needs; a replay writes the file in one go and imports it only after closing, so
// here a flush is a no-op and the bytes go out in large writes. A failed write turns the
// stream bad (the decoder sees it) and is reported again by finish().
class SessionFileBuffer final : public std::streambuf {
 public:
  explicit SessionFileBuffer(int fd) : fd_(fd), buf_(1 << 20) { setp(buf_.data(), buf_.data() + buf_.size()); }
  ~SessionFileBuffer() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes what is buffered and closes the file.
  base::Status Finish(const std::filesystem::path& path) {
    const bool flushed = Drain();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && error_ == 0) error_ = errno;
    if (!flushed || error_ != 0) return std::unexpected(base::ErrnoError("write", path, error_ ? error_ : EIO));
    return base::Ok();
  }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return error_ == 0 ? 0 : -1; }

 private:
  bool Drain() {
    const char* p = pbase();
    size_t left = size_t(pptr() - pbase());
    while (left > 0 && error_ == 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        break;
      }
      p += n;
      left -= size_t(n);
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    return error_ == 0;
  }

  int fd_;
  int error_ = 0;
  std::vector<char> buf_;
};

// Creates or truncates the file with 0600 for a new file.
base::Result<int> CreateOutput(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", path, errno));
  return fd;
}

// A guard refuses the capture: the output of this or an earlier session goes first.
base::Error Refuse(const std::filesystem::path& out, base::Error why) {
  (void)base::RemoveFile(out);
  return why;
}

void WriteIdentity(base::JsonWriter& w, const observe::Identity& id) {
  w.BeginObject();
  auto field = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Field(key, v);
  };
  field("uid", id.uid);
  field("name", id.name);
  field("server", id.server);
  field("allianceId", id.alliance_id);
  field("allianceName", id.alliance_name);
  field("allianceAbbr", id.alliance_abbr);
  w.EndObject();
}

}  // namespace

std::string ReplayResultJSON(const ReplayResult& r) {
  base::JsonWriter w(2);
  w.BeginObject();
  w.Field("mode", r.mode);
  w.Field("conversations", r.conversations);
  w.Field("plainConversations", r.plain_conversations);
  w.Field("decodedFrames", r.decoded_frames);
  w.Field("ownAllianceRecords", r.own_alliance_records);
  w.Field("output", r.output);
  w.Field("rawUpload", r.raw_upload);
  w.Field("websiteUpload", r.website_upload);
  w.Key("observer");
  WriteIdentity(w, r.observer);
  w.Field("database", r.database);
  w.Field("jsonlExport", r.jsonl_export);
  w.Field("newStoredRecords", r.new_stored_records);
  w.EndObject();
  return w.Take();
}

base::Result<ReplayResult> ReplayCapture(const ReplayRequest& req) {
  std::lock_guard replay_lock(replay_mu);
  if (req.in.empty()) return base::Fail("-in is required");
  auto input = LoadCapture(req.in);
  if (!input) return std::unexpected(std::move(input.error()));

  const std::filesystem::path out = req.out;
  if (!out.parent_path().empty())
    if (auto s = base::MakeDirs(out.parent_path(), 0700); !s) return std::unexpected(std::move(s.error()));
  const DataPaths paths = DataPathsForOutput(out);
  const base::Context ctx = base::Context::Background();

  // Whose capture is it? The last conversation that carries a login wins.
  std::optional<observe::Identity> login = FindLoginIdentity(input->conversations);
  if (!req.uid.empty()) {
    if (login && login->uid != req.uid)
      return std::unexpected(Refuse(
          out, base::Error(fmt::format("refusing capture for UID {}; allowed disposable UID is {}", login->uid, req.uid))));
    if (!login) return std::unexpected(Refuse(out, MissingLoginIdentityError(input->packets, input->conversations)));
  }
  observe::Identity identity = login.value_or(observe::Identity{});

  // What the store already knows about this observer fills the gaps of the login.
  std::optional<observe::Identity> stored;
  auto opened = storage::WithStore(paths.database, [&](storage::Store& store) -> base::Status {
    if (auto id = store.GetIdentity(ctx)) stored = std::move(*id);
    return base::Ok();
  });
  if (!opened) return base::WrapFail("open local database", std::move(opened.error()));
  // A store that belongs to an account takes no other account's capture: its rows would sit
  // beside the owner's and the identity would switch.
  if (stored && !stored->uid.empty() && !identity.uid.empty() && stored->uid != identity.uid)
    return std::unexpected(Refuse(out, base::Error(fmt::format("refusing capture for UID {}; the local database {} belongs to UID {}",
                                                               identity.uid, paths.database.string(), stored->uid))));
  if (stored && stored->uid == identity.uid) identity = MergeIdentity(*stored, identity);

  identity = ProbePass(input->conversations, identity, req.alliance, paths.discovery.string());

  if (!req.expected_server.empty() && identity.server != req.expected_server)
    return std::unexpected(Refuse(out, base::Error(fmt::format("refusing capture for server {}; enrolled observer server is {}",
                                                               identity.server, req.expected_server))));
  if (!req.expected_alliance_tag.empty() && !identity.alliance_abbr.empty() &&
      !observe::SameAllianceTag(identity.alliance_abbr, req.expected_alliance_tag))
    return std::unexpected(
        Refuse(out, base::Error(fmt::format("refusing capture for alliance {}; enrolled observer alliance is {}",
                                            identity.alliance_abbr, req.expected_alliance_tag))));

  auto fd = CreateOutput(out);
  if (!fd) return std::unexpected(std::move(fd.error()));
  SessionFileBuffer file(*fd);
  std::ostream lines(&file);
  observe::Decoder decoder(&lines, identity.uid, identity.alliance_id);
  decoder.SetLoginIdentity(identity);
  decoder.SetDiscoveryDir(paths.discovery.string());

  ReplayResult result;
  result.conversations = int64_t(input->conversations.size());
  result.output = req.out;
  for (const pcap::Conversation& c : input->conversations)
    if (!c.tls) ++result.plain_conversations;
  ForEachPlainConversation(input->conversations, [&](const pcap::Conversation&, const pcap::Streams& streams) {
    result.decoded_frames += DecodeIncoming(streams.server_to_client, decoder);
  });
  if (auto s = file.Finish(out); !s) return std::unexpected(std::move(s.error()));
  input->conversations.clear();
  input->conversations.shrink_to_fit();
  input->file.reset();  // the capture is not needed for the import

  result.own_alliance_records = decoder.Count();
  result.observer = MergeIdentity(identity, decoder.Identity());
  result.database = paths.database.string();
  result.jsonl_export = paths.export_path.string();

  auto saved = storage::WithStore(paths.database, [&](storage::Store& store) -> base::Status {
    // A capture that carries no login says nothing about whose store this is: the stored
    // identity stays as it was, never blanked.
    const observe::Identity keep =
        stored && !stored->uid.empty() && result.observer.uid.empty() ? *stored : result.observer;
    if (auto s = store.SetIdentity(ctx, keep); !s)
      return base::WrapFail("save observer identity", std::move(s.error()));
    storage::ImportResult imported = store.ImportJSONL(ctx, out, paths.raw_decoded, paths.export_path);
    result.new_stored_records = imported.added;
    if (!imported.status) return base::WrapFail("save observations", std::move(imported.status.error()));
    return SaveBoards(store, decoder);
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return result;
}

base::Status Replay(const ReplayRequest& request, std::ostream& out) {
  auto result = ReplayCapture(request);
  if (!result) return std::unexpected(std::move(result.error()));
  out << ReplayResultJSON(*result) << "\n";
  return base::Ok();
}

}  // namespace ostvald::capture
