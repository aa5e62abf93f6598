// Game traffic for the capture module's tests: SFS messages as the client and the server
// send them, and a classic capture file that grows the way a running capture's does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/pcap_writer.h"
#include "support/sfs_encoder.h"

namespace ostvald::capture::testutil {

using testsupport::ObjectBuilder;

// The client's login envelope: the observer's uid under "un", its zone under "zn".
inline base::Bytes LoginFrame(const std::string& uid, const std::string& zone) {
  return testsupport::WriteFrame(ObjectBuilder()
                                     .PutByte("c", 0)
                                     .PutShort("a", 1)
                                     .PutObject("p", ObjectBuilder().Put("un", uid).Put("zn", zone))
                                     .Build());
}

// A server extension message carrying one game command.
inline base::Bytes CommandFrame(const std::string& command, const ObjectBuilder& params,
                                const testsupport::FrameOptions& options = {}) {
  return testsupport::WriteFrame(ObjectBuilder()
                                     .PutByte("c", 1)
                                     .PutShort("a", 13)
                                     .PutObject("p", ObjectBuilder().Put("c", command).PutObject("p", params))
                                     .Build(),
                                 options);
}

// A rally of the own alliance: one observation line per distinct leader march.
inline ObjectBuilder RallyParams(const std::string& team, const std::string& march_uuid, const std::string& owner,
                                 const std::string& alliance, int64_t power) {
  return ObjectBuilder().Put("teamUuid", team).PutObject(
      "leader", ObjectBuilder()
                    .Put("uuid", march_uuid)
                    .Put("ownerUid", owner)
                    .Put("allianceId", alliance)
                    .PutLong("power", power)
                    .PutLong("curHp", 10)
                    .PutLong("maxHp", 20));
}

inline base::Bytes RallyFrame(const std::string& march_uuid, const std::string& alliance, int64_t power = 1000) {
  return CommandFrame("push.alliance.march.create", RallyParams("team-" + march_uuid, march_uuid, "8001", alliance, power));
}

// Writes the capture's frames to a file as they are added, like a capture still running.
class GrowingCapture {
 public:
  explicit GrowingCapture(std::filesystem::path path) : path_(std::move(path)) {
    base::Bytes header = testsupport::ClassicGlobalHeader(capture_.link_type());
    Append(header);
  }
  testsupport::CaptureBuilder& Builder() { return capture_; }
  // Appends the records added to the builder since the last flush.
  void Flush() {
    base::Bytes records;
    for (; written_ < capture_.frames().size(); ++written_) {
      testsupport::AppendClassicRecord(records, capture_.frames()[written_],
                                       1700000000000000000ull + written_ * 1000000ull);
    }
    Append(records);
  }
  // Raw bytes at the end of the file (half a record, say).
  void AppendBytes(base::ByteView bytes) { Append(bytes); }
  const std::filesystem::path& path() const { return path_; }

 private:
  void Append(base::ByteView bytes) {
    std::ofstream f(path_, std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::filesystem::path path_;
  testsupport::CaptureBuilder capture_;
  size_t written_ = 0;
};

inline base::ByteView Part(const base::Bytes& b, size_t from, size_t to) {
  return base::ByteView(b).subspan(from, to - from);
}

}  // namespace ostvald::capture::testutil
