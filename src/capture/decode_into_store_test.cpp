// Whose failure a decode into the store reports: the decoding side's as it is, the store's
// as a failure to save, never the "stopped" the decoding side gets when the store gave up;
// and what each side keeps of the other's work.
#include "capture/decode_into_store.h"

#include <gtest/gtest.h>

#include "support/storage_fixtures.h"
#include "support/temp_dir.h"

namespace ostvald::capture {
namespace {

using testsupport::MakeSighting;
using testsupport::RawDb;

TEST(DecodeIntoStore, TellsWhichSideFailedAndKeepsWhatCameBefore) {
  testsupport::TempDir tmp;
  const auto db = tmp.path() / "observer.db";
  ASSERT_TRUE(storage::Store::Open(db)->Close());
  RawDb(db).Exec("CREATE TRIGGER refuse BEFORE INSERT ON observations WHEN NEW.owner_uid = 'bad'"
                 " BEGIN SELECT RAISE(ABORT, 'disk is tired'); END;");
  struct Case {
    const char* name;
    std::vector<std::string> owners;
    const char* decode_error;  // what the decoding side returns at its end, if anything
    std::string error;
    int64_t added;
  };
  // Far more after the refused one than the hand-over queue holds, so the decoding side is
  // still handing over when the store gives up.
  std::vector<std::string> many = {"q1", "bad"};
  for (int i = 2; i < 100000; ++i) many.push_back("q" + std::to_string(i));
  const Case cases[] = {
      {"the session file fails", {"p1", "p2"}, "write session file: no space left", "write session file: no space left",
       2},
      {"the capture ends in damage", {"r1", "r2", "r3"}, "capture truncated", "capture truncated", 3},
      {"the store fails", many, nullptr, "save observations: save observation ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::Store store = *storage::Store::Open(db);
    ImportSink sink(nullptr);
    size_t taken = 0;
    storage::ImportResult r = DecodeIntoStore(
        store, base::Context::Background(), sink,
        [&]() -> base::Status {
          for (const std::string& owner : c.owners) {
            if (auto st = sink.Take(MakeSighting({.owner = owner})); !st) return st;
            ++taken;
          }
          if (c.decode_error) return base::Fail(c.decode_error);
          return base::Ok();
        },
        "capture", "");
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(r.status.error().text().starts_with(c.error)) << r.status.error().text();
    EXPECT_EQ(r.status.error().text().find("stopped taking"), std::string::npos) << r.status.error().text();
    EXPECT_EQ(r.added, c.added);
    // A store that gave up stops the decoder within the queue's few chunks.
    if (c.decode_error == nullptr) {
      EXPECT_LT(taken, 5000u);
    }
    ASSERT_TRUE(store.Close());
  }
  // What came before a failure is stored, and nothing of the refused one.
  EXPECT_EQ(RawDb(db).Rows("SELECT COUNT(*) FROM observations"), std::vector<std::string>{"6"});
}

}  // namespace
}  // namespace ostvald::capture
