/*
 * Runs in-memory text through the line reader and compares the complete list of lines, or the
 * error that ended it. ReadAll repeats Next() until it reports the end or fails, so an error
 * discards the lines read before it. The cap is given per case, which lets short texts test the
 * splitting and longer ones the limit.
 */
#include "storage/jsonl_reader.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostvald::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

base::Result<std::vector<std::string>> ReadAll(const std::string& data, size_t max_line) {
  std::istringstream in(data);
  JsonlLineReader reader(in, max_line);
  std::vector<std::string> lines;
  for (;;) {
    auto next = reader.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return lines;
    // Copied, since the next call may move or regrow the buffer under the view.
    lines.emplace_back(**next);
  }
}

TEST(JsonlLineReader, SplitsAtLineFeedsAndDropsTheCarriageReturn) {
  EXPECT_THAT(ReadAll("a\r\n\nb\rc\nlast", 100).value(), ElementsAre("a", "", "b\rc", "last"));
  EXPECT_THAT(ReadAll("", 100).value(), ElementsAre());
  EXPECT_THAT(ReadAll("only\r", 100).value(), ElementsAre("only"));
}

TEST(JsonlLineReader, LinesUpToTheCapPassAndLongerOnesFail) {
  const size_t cap = 150 * 1024;  // beyond the first buffer, so it has to grow
  const std::string fits(cap, 'x');
  EXPECT_THAT(ReadAll(fits + "\r\nnext\n", cap).value(), ElementsAre(fits, "next"));
  EXPECT_THAT(ReadAll("first\n" + fits, cap).value(), ElementsAre("first", fits));

  for (const std::string& data : {fits + "y\n", "first\n" + fits + "y", fits + "yy\r\n"}) {
    auto r = ReadAll(data, cap);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("line too long"));
  }
}

}  // namespace
}  // namespace ostvald::storage
