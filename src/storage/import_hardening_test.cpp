// What an import does with input it cannot take, and with an export file that a killed run
// or a full disk left behind the store.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "storage/store.h"
#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

namespace fs = std::filesystem;
using testsupport::RawDb;
using testsupport::SightingLine;
using testsupport::Sighting;
using testsupport::TempDir;
using testsupport::kCtx;

// Takes a snapshot to compare before and after an import. Sorting by id makes the order
// independent of the inserts, and the "alliance " prefix tells the two kinds of row apart.
std::vector<std::string> Rows(const fs::path& db) {
  RawDb raw(db);
  auto rows = raw.Rows("SELECT id, alliance_id, power FROM observations ORDER BY id");
  // Not updated_at: a good line before the bad one is a re-sighting and may stamp the alliance
  // with a later second.
  for (auto& r : raw.Rows("SELECT id, name, abbr, icon FROM alliances ORDER BY id")) rows.push_back("alliance " + r);
  return rows;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(ImportErrors, BadLinesAreRefusedWithWhereAndWhyAndChangeNothing) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  const std::string good = Trimmed(SightingLine({.owner = "p1"}));
  {
    Store s = *Store::Open(db);
    ASSERT_TRUE(s.ImportJsonlBytes(kCtx, good + "\n", "a.jsonl", "", "").status);
    (void)s.Close();
  }
  const auto before = Rows(db);
  // A line that is good but for one field.
  auto with = [&](const std::string& key, const std::string& value) {
    std::string line = good;
    const size_t at = line.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << key;
    // The 3 covers the two quotes and the colon: for power, 5 + 3 skips the eight characters of
    // the quoted key and its colon. The value ends at the next comma or brace, so this works for
    // plain scalars, not for lists, objects or text holding either character.
    const size_t start = at + key.size() + 3, end = line.find_first_of(",}", start);
    return line.replace(start, end - start, value);
  };
  struct Case {
    std::string name;
    std::string input;
    std::string prefix;  // the error's start: where, and the cause's first words
    std::string holds;   // and something it must say further on
  };
  const std::string huge(100 * 1024, '7');
  const std::string level_at = "\"level\":";
  // Finds the first level in the line, wherever it is nested; the expected text starts at "level:"
  // so that it matches whatever path comes before it.
  const size_t level = good.find(level_at) + level_at.size();
  const Case cases[] = {
      {"syntax error on line 3", good + "\n\n{\"command\": nope}\n", "decode observation JSONL: line 3: ",
       "column 14: syntax error while parsing value - invalid literal; near \"\\\"command\\\": no\""},
      {"number of 100 KB", "{\"power\": " + huge + "}\n", "decode observation JSONL: line 1: ",
       "\"7777777777777777777777777777777777777777…\""},
      {"control bytes and invalid UTF-8", "\x1b[2J\xff\xfe{}\n", "decode observation JSONL: line 1: ",
       "column 1: syntax error while parsing value - invalid literal; near \"<U+001B>\""},
      {"power below the range", with("power", "-1e20"), "decode observation JSONL: line 1: ",
       "field power: number -1e+20 is out of range"},
      {"power above the range", with("power", "18446744073709551615"), "decode observation JSONL: line 1: ",
       "field power: number 18446744073709551615 is out of range"},
      {"hero level above the range",
       good.substr(0, level) + "9223372036854775808" + good.substr(good.find_first_of(",}", level)),
       "decode observation JSONL: line 1: ", "level: number 9223372036854775808 is out of range"},
      {"a string where the line should be", std::string("\"") + std::string(5000, 'x') + "\"\n",
       "decode observation JSONL: line 1: ", "observation line is not a JSON object"},
  };
  for (const Case& c : cases) {
    Store s = *Store::Open(db);
    ImportResult r = s.ImportJsonlBytes(kCtx, c.input, "bad.jsonl", "", "");
    (void)s.Close();
    ASSERT_FALSE(r.status) << c.name;
    const std::string text = r.status.error().text();
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.name << ": " << text;
    EXPECT_NE(text.find(c.holds), std::string::npos) << c.name << ": " << text;
    // The reader's own position would contradict the file's line number given in the prefix.
    EXPECT_EQ(text.find("line 1, column"), std::string::npos) << c.name << ": " << text;
    // Holds even for the inputs of 5000 bytes and 100 KB, so the length of the error does not
    // follow that of the line.
    EXPECT_LT(text.size(), 300u) << c.name;
    for (char ch : text) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << c.name;
    // The first case does include a good line, but one stored before the loop, so it is a
    // re-sighting and adds nothing.
    EXPECT_EQ(r.added, 0) << c.name;
    EXPECT_EQ(Rows(db), before) << c.name;
  }
}

TEST(ImportErrors, StoreErrorsSayWhichObservationFailed) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  ASSERT_TRUE(Store::Open(db)->Close());
  {
    RawDb raw(db);
    // The trigger makes the insert fail inside the database while the line itself is valid, so the
    // error has to come from the save and not from decoding.
    raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON observations BEGIN SELECT RAISE(ABORT, 'disk is tired'); END;");
  }
  const std::string line = SightingLine({.owner = "p1"});
  Store s = *Store::Open(db);
  ImportResult r = s.ImportJsonlBytes(kCtx, "\n" + line, "a.jsonl", "", "");
  ASSERT_FALSE(r.status);
  const std::string id = ObservationId(*observe::ParseObservationLine(Trimmed(line)));
  EXPECT_TRUE(r.status.error().text().starts_with("save observation " + id + " (line 2): "))
      << r.status.error().text();
  EXPECT_NE(r.status.error().text().find("disk is tired"), std::string::npos);
}

// Returns only lines that end in a newline. A leftover tail is not in the result but sets `torn`;
// an empty or unreadable file gives no lines and false.
std::vector<std::string> FileLines(const fs::path& p, bool* torn = nullptr) {
  std::ifstream in(p, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (torn) *torn = !all.empty() && all.back() != '\n';
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(all.substr(start, nl - start));
  return lines;
}

TEST(ExportFile, CaughtUpWithTheStoreAndNeverExtendedFromATornLine) {
  TempDir tmp;
  const fs::path db = tmp / "observer.db";
  const fs::path exported = tmp / "observations" / "observations.jsonl";
  std::string first, second;
  for (int i = 0; i < 4; ++i) first += SightingLine({.owner = "p" + std::to_string(i), .power = 1000 + i});
  second = SightingLine({.owner = "q", .power = 99});
  {
    Store s = *Store::Open(db);
    ASSERT_EQ(s.ImportJsonlBytes(kCtx, first, "first.jsonl", "", exported).added, 4);
    (void)s.Close();
  }
  const auto complete = FileLines(exported);
  ASSERT_EQ(complete.size(), 4u);
  // What a run killed between its commit and its export, on a disk that filled mid-line,
  // leaves: two lines missing, half of one of them written.
  {
    std::ofstream out(exported, std::ios::binary | std::ios::trunc);
    out << complete[0] << "\n" << complete[1] << "\n" << complete[2].substr(0, 25);
  }
  {
    Store s = *Store::Open(db);
    // Only the new record counts as added; the lines restored to the file were in the store
    // already.
    ASSERT_EQ(s.ImportJsonlBytes(kCtx, second, "second.jsonl", "", exported).added, 1);
    (void)s.Close();
  }
  // Starts as true so that the check below fails if FileLines does not set it.
  bool torn = true;
  std::vector<std::string> lines = FileLines(exported, &torn);
  EXPECT_FALSE(torn);
  // Four from the first import and one from the second. Along with the equal sets of ids below,
  // five lines leave no room for a duplicate or a missing record.
  ASSERT_EQ(lines.size(), 5u);
  std::set<std::string> file_ids, store_ids;
  for (const std::string& l : lines) {
    auto obs = observe::ParseObservationLine(l);
    ASSERT_TRUE(obs) << l;
    file_ids.insert(ObservationId(*obs));
  }
  RawDb raw(db);
  for (const std::string& id : raw.Rows("SELECT id FROM observations")) store_ids.insert(id);
  EXPECT_EQ(file_ids, store_ids);
  // An export file that agrees with the store is left as it is.
  const auto size = fs::file_size(exported);
  {
    Store s = *Store::Open(db);
    // The same record again is a re-sighting, so there is nothing new to export and the file's
    // size must not move.
    ASSERT_EQ(s.ImportJsonlBytes(kCtx, second, "second.jsonl", "", exported).added, 0);
    (void)s.Close();
  }
  EXPECT_EQ(fs::file_size(exported), size);
}

}  // namespace
}  // namespace ostvald::storage
