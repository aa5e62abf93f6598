/*
 * Checks that an opened capture holds the written bytes on both sides of the large-file threshold,
 * also after a move and after ReleaseResident, and that a missing file gives the right error.
 */
#include "pcap/capture_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/files.h"
#include "pcap/packet.h"
#include "support/pcap_writer.h"

namespace ostvald::pcap {
namespace {

namespace ts = testsupport;

TEST(CaptureFile, HoldsExactlyTheFileSmallOrLarge) {
  const auto dir = std::filesystem::temp_directory_path() / ("pcap_capture_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Small files are read plainly; from 8 MiB on the file is mapped (Linux) or read into
  // huge-page memory (Windows). Letting go of the walked pages must not change a byte.
  for (size_t segments : {size_t(3), size_t(7000)}) {
    ts::CaptureBuilder b(ts::kLinkEthernet);
    ts::TcpConnection conn(b, "10.0.0.2", 50000, "1.2.3.4", 12051);
    // 7000 segments carry 9,800,000 bytes, above the threshold of 8,388,608; 3 segments stay far
    // below it. The letter changes from segment to segment so that misplaced data shows.
    for (size_t i = 0; i < segments; ++i) conn.ServerSends(std::string(1400, char('a' + i % 26)));
    const base::Bytes bytes = b.Classic();
    const auto path = dir / "capture.pcap";
    ASSERT_TRUE(base::WriteFileAtomic(path, base::AsChars(bytes)));
    auto file = CaptureFile::Open(path);
    ASSERT_TRUE(file) << file.error().text();
    // All checks below go through the moved object, so a view that did not follow the move would
    // show.
    CaptureFile moved = std::move(*file);
    ASSERT_EQ(moved.bytes().size(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), moved.bytes().begin()));
    auto packets = Parse(moved.bytes());
    ASSERT_TRUE(packets);
    EXPECT_EQ(packets->size(), segments);
    moved.ReleaseResident();
    ASSERT_EQ(moved.bytes().size(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), moved.bytes().begin()));
    // This packet was parsed before the release, so its payload must still be readable through the
    // old pointer.
    EXPECT_EQ(packets->back().payload[0], uint8_t('a' + (segments - 1) % 26));
  }
  std::filesystem::remove_all(dir);

  // The directory has just been removed, so the path cannot exist.
  auto missing = CaptureFile::Open(dir / "missing.pcap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "missing.pcap").string() + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace ostvald::pcap
