#include "pcap/tail.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "base/files.h"
#include "base/sys_file.h"
#include "support/pcap_writer.h"

namespace ostvald::pcap {
namespace {

namespace ts = testsupport;
using base::Bytes;
using base::ByteView;

class ClassicTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pcap_tail_test_" + std::to_string(base::ProcessId()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "live.pcap";
    ts::CaptureBuilder b(ts::kLinkEthernet);
    ts::TcpConnection(b, "10.0.0.2", 50000, "1.2.3.4", 12051).ClientSends("one").ServerSends("two").ClientSends("three");
    file_ = b.Classic();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Leaves the first `n` bytes of the capture in the file, as a writer would have so far.
  void WriteFirst(size_t n) { Write(ByteView(file_).first(n)); }
  void Write(ByteView bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::vector<std::string> Poll() {
    auto r = tail_.ReadNew(path_);
    if (!r) return {"error: " + r.error().text()};
    std::vector<std::string> out;
    for (const Packet& p : *r) out.push_back(base::ToString(p.payload));
    return out;
  }

  std::filesystem::path dir_, path_;
  Bytes file_;  // 24-byte header, then records of 16 + 54 + payload bytes
  ClassicTail tail_;
};

using Payloads = std::vector<std::string>;

TEST_F(ClassicTailTest, ReturnsEachCompleteRecordOnce) {
  const size_t first_end = 24 + 16 + 54 + 3, second_end = first_end + 16 + 54 + 3;
  WriteFirst(10);
  EXPECT_EQ(Poll(), Payloads{});  // header not written yet
  WriteFirst(24);
  EXPECT_EQ(Poll(), Payloads{});
  WriteFirst(first_end - 1);
  EXPECT_EQ(Poll(), Payloads{});
  WriteFirst(second_end + 5);  // the first record completes, the second one too, the third starts
  EXPECT_EQ(Poll(), (Payloads{"one", "two"}));
  EXPECT_EQ(Poll(), Payloads{});  // no growth
  WriteFirst(file_.size());
  EXPECT_EQ(Poll(), Payloads{"three"});
  EXPECT_EQ(Poll(), Payloads{});
}

TEST_F(ClassicTailTest, PacketsStayValidAcrossLaterPolls) {
  WriteFirst(file_.size() - 2);
  auto first = tail_.ReadNew(path_);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  WriteFirst(file_.size());
  auto second = tail_.ReadNew(path_);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  // The tail reader is gone; its packets keep their bytes alive.
  tail_ = ClassicTail();
  std::vector<Packet> kept = *first;
  first->clear();
  EXPECT_EQ(base::AsChars(kept[0].payload), "one");
  EXPECT_EQ(base::AsChars(kept[1].payload), "two");
  EXPECT_EQ(base::AsChars((*second)[0].payload), "three");
}

TEST_F(ClassicTailTest, ShorterFileStartsOverFromItsHeader) {
  WriteFirst(file_.size());
  EXPECT_EQ(Poll(), (Payloads{"one", "two", "three"}));
  ts::CaptureBuilder b(ts::kLinkRawIp);
  ts::TcpConnection(b, "10.0.0.9", 1, "1.2.3.4", 2).ClientSends("new");
  Write(b.Classic({base::ByteOrder::kBig, true}));
  EXPECT_EQ(Poll(), Payloads{"new"});
}

TEST_F(ClassicTailTest, ReplacedFileOfAnyLengthStartsOver) {
  WriteFirst(file_.size());
  EXPECT_EQ(Poll(), (Payloads{"one", "two", "three"}));
  // A new capture under the same name that is already longer than the old one: only the
  // inode tells it apart from growth.
  ts::CaptureBuilder b(ts::kLinkEthernet);
  ts::TcpConnection(b, "10.0.0.7", 4000, "1.2.3.4", 12051)
      .ServerSends(std::string(100, 'a'))
      .ServerSends(std::string(100, 'b'));
  const Bytes longer = b.Classic();
  ASSERT_GT(longer.size(), file_.size());
  const auto tmp = dir_ / "next.pcap";
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(reinterpret_cast<const char*>(longer.data()), std::streamsize(longer.size()));
  }
  std::filesystem::rename(tmp, path_);
  EXPECT_EQ(Poll(), (Payloads{std::string(100, 'a'), std::string(100, 'b')}));
}

TEST_F(ClassicTailTest, CorruptRecordLengthIsAnErrorAndHoldsNothing) {
  // The third record claims 0xfffffff0 bytes; the two before it are good.
  const size_t third = 24 + 2 * (16 + 54 + 3);
  Bytes bad = file_;
  bad[third + 8] = 0xf0, bad[third + 9] = 0xff, bad[third + 10] = 0xff, bad[third + 11] = 0xff;
  Write(bad);
  EXPECT_EQ(Poll(), (Payloads{"one", "two"}));
  const std::string error = "error: pcap: record at offset " + std::to_string(third) + " of " + path_.string() +
                            " claims 4294967280 bytes (more than 16777216); the capture file is corrupt";
  // The file keeps growing; the reader neither collects it nor forgets why it stopped.
  std::ofstream(path_, std::ios::binary | std::ios::app) << std::string(1 << 16, 'x');
  EXPECT_EQ(Poll(), Payloads{error});
  EXPECT_EQ(Poll(), Payloads{error});
  // A new file under the name is read again.
  const auto tmp = dir_ / "next.pcap";
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file_.data()), std::streamsize(file_.size()));
  }
  std::filesystem::rename(tmp, path_);
  EXPECT_EQ(Poll(), (Payloads{"one", "two", "three"}));
}

TEST_F(ClassicTailTest, Errors) {
  EXPECT_EQ(Poll(), Payloads{"error: open " + path_.string() + ": no such file or directory"});
  Bytes bad = file_;
  bad[0] = 0;
  Write(bad);
  EXPECT_EQ(Poll(), Payloads{"error: pcap: unrecognized classic magic 0x00c3b2a1"});
  // The reader stayed unready: once the header is right, it starts from the beginning.
  Write(file_);
  EXPECT_EQ(Poll(), (Payloads{"one", "two", "three"}));
  // Something that is not a file in the capture's place is refused at once, not waited on.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_EQ(Poll(), Payloads{"error: " + path_.string() + " is not a regular file (a directory)"});
#ifndef _WIN32  // (Windows pipes live in a namespace of their own, not in the capture's folder)
  std::filesystem::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(Poll(), Payloads{"error: " + path_.string() + " is not a regular file (a FIFO)"});
#endif
}

}  // namespace
}  // namespace ostvald::pcap
