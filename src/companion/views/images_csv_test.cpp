// The image routes over real HTTP with hostile paths, the CSV cells and fields, and the
// bounded message line.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/images.h"
#include "companion/account/account_message.h"
#include "companion/views/formations_csv.h"
#include "companion/views/images.h"
#include "companion/http/loopback_server.h"
#include "support/raw_http.h"

namespace ostvald::companion {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The rows sit on both limits of the type and one step above the upper one. The others show that
// blanks, hexadecimal, fractions and a lone sign are refused, not read in part.
TEST(ParseDecimalIdTest, AcceptsOnlyAWholeSigned64BitNumber) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  } cases[] = {
      {"40012", 40012},
      {"-7", -7},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"../../etc/passwd", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimalId(c.text), c.want) << c.text;
}

// Starts a real server on a loopback port for each test and serves it from a second thread, so a
// path passes through the HTTP parsing and routing before it reaches a handler.
class ImageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteTable t;
    t.Add(Route{"/hero/", true, Access::kOpen, false, HeroImage});
    t.Add(Route{"/drone/", true, Access::kOpen, false, DroneImage});
    t.Add(Route{"/avatar/", true, Access::kOpen, false, AvatarImage});
    t.Add(Route{"/favicon.ico", false, Access::kOpen, false, FaviconImage});
    // The text equals the handlers' own refusal, so a 404 row passes whichever of the two
    // answered.
    t.SetFallback([](const HttpRequest&, HttpResponse& res) { PlainText(res, 404, "404 page not found"); });
    server_ = std::make_unique<LoopbackServer>(std::move(t), std::string(48, 'a'), ServerLimits{});
    // The server must listen before the next line, which reads the port from its address. A
    // failure here leaves SetUp with no thread started.
    ASSERT_TRUE(server_->Listen());
    port_ = std::stoi(server_->address().substr(std::string("127.0.0.1:").size()));
    serving_ = std::jthread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // Stop comes first so that Serve can return; joining before it would wait on a server nobody
    // has told to end. The joinable check covers a SetUp that failed before the thread was
    // started.
    server_->Stop();
    if (serving_.joinable()) serving_.join();
  }
  testsupport::HttpAnswer Get(const std::string& path) {
    auto answer = testsupport::RoundTrip(port_, testsupport::Request("GET", path, port_));
    // A function that returns a value cannot use ASSERT, so a failed round trip is recorded here
    // and an empty answer goes back, which the caller's comparisons can still handle.
    EXPECT_TRUE(answer) << path;
    return answer.value_or(testsupport::HttpAnswer{});
  }

  std::unique_ptr<LoopbackServer> server_;
  // Declared after server_ and therefore destroyed before it, so the thread cannot outlive the
  // server it uses.
  std::jthread serving_;
  int port_ = 0;
};

// The content type follows the stored picture and not the extension in the path: a ".svg" portrait
// and a ".jpg" drone both come back as PNG. Hero 123456 has no portrait and is named "Hero
// 123456", which gives the initials "H1".
TEST_F(ImageRoutesTest, EveryPathAnswersAPictureAFallbackOr404) {
  const std::string avatar_1(assets::Avatar("player_head_1")->bytes);
  const std::string portrait_40012(assets::HeroPortrait(40012)->bytes);
  struct Case {
    std::string path;
    int status;
    std::string content_type;
    std::string body_has;  // a part of the body, or the exact body for pictures of the set
  } cases[] = {
      {"/hero/40012.svg", 200, "image/png", portrait_40012},
      {"/hero/50025.svg", 200, "image/png", portrait_40012},  // variant shows the original
      {"/hero/123456.svg", 200, "image/svg+xml", ">H1<"},
      {"/hero/-5.svg", 200, "image/svg+xml", "Hero -5"},
      {"/hero/123456789012345678901234567890.svg", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/hero/abc.svg", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/hero/.svg", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/hero/..%2f..%2fetc%2fpasswd", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/drone/1.jpg", 200, "image/png", ""},
      {"/drone/6.jpg", 200, "image/png", ""},
      {"/drone/7.jpg", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/drone/0.jpg", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/drone/99999999999999999999999.jpg", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/avatar/player_head_7.png", 200, "image/png", std::string(assets::Avatar("player_head_7")->bytes)},
      {"/avatar/player_head_99.png", 200, "image/png", avatar_1},
      {"/avatar/evil.png", 200, "image/png", avatar_1},
      {"/avatar/..%2fplayer_head_2.png", 200, "image/png", avatar_1},
      {"/avatar/player_head_2%00.png", 200, "image/png", avatar_1},
      {"/avatar/player_head_" + std::string(5000, 'a') + ".png", 200, "image/png", avatar_1},
      // An icon file of one 32 x 32 picture, a PNG of our own, after the 22 bytes of header.
      {"/favicon.ico", 200, "image/x-icon", std::string("\0\0\1\0\1\0\x20\x20", 8)},
      {"/favicon.ico/x", 404, "text/plain; charset=utf-8", "404 page not found"},
  };
  for (const Case& c : cases) {
    const auto answer = Get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.Header("Content-Type"), c.content_type) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(answer.Header("Cache-Control"), "public, max-age=86400") << c.path;
      // The drone rows leave the expected body empty, so for them only the PNG signature below is
      // checked.
      if (c.content_type == "image/png" && !c.body_has.empty()) {
        EXPECT_TRUE(answer.body == c.body_has) << c.path;
      }
      if (c.content_type == "image/png") {
        EXPECT_THAT(answer.body, StartsWith("\x89PNG")) << c.path;
      }
    }
    // For the icon the expected part holds zero bytes, which is why its row builds the string with
    // an explicit length of 8.
    if (c.content_type != "image/png") {
      EXPECT_THAT(answer.body, HasSubstr(c.body_has)) << c.path;
    }
    // The picture starts at 22, after 6 bytes of file header and 16 bytes for the single entry.
    if (c.content_type == "image/x-icon") {
      EXPECT_EQ(answer.body.substr(22, 4), "\x89PNG") << c.path;
    }
  }
}

// Only the first two words count, so the first name gives "BH". For "<x" the searched text can
// only be the escaped initial, as the full name would have an x before the closing "<".
TEST(HeroPlaceholderTest, ColourInitialsAndEscapedName) {
  const std::string tank = HeroPlaceholderSvg({1, "brannoc hale of <the> \"north\"", "tank"});
  EXPECT_THAT(tank, HasSubstr("stop-color=\"#d8a520\""));
  EXPECT_THAT(tank, HasSubstr(">BH<"));
  EXPECT_THAT(tank, HasSubstr("brannoc hale of &lt;the&gt; &quot;north&quot;"));
  EXPECT_THAT(tank, HasSubstr("viewBox=\"0 0 160 160\""));
  EXPECT_THAT(HeroPlaceholderSvg({2, "<x", "unknown"}), HasSubstr(">&lt;<"));
  EXPECT_THAT(HeroPlaceholderSvg({2, "Hero 2", "odd"}), HasSubstr("#657082"));
}

// Each input goes through both functions in the order the table names. " -5" shows that trimming
// comes before the guard: the minus is only in front once the blank is gone.
TEST(CsvTest, CellsAreTrimmedAndGuardedAndFieldsQuoted) {
  struct Case {
    std::string_view in, cell, field_of_cell;
  } cases[] = {
      {"=1+2", "'=1+2", "'=1+2"},
      {" -5", "'-5", "'-5"},
      {"+x", "'+x", "'+x"},
      {"@sum", "'@sum", "'@sum"},
      {"Ordinary", "Ordinary", "Ordinary"},
      {"", "", ""},
      {"  ", "", ""},
      {"a,b", "a,b", "\"a,b\""},
      {"say \"hi\"", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "two\nlines", "\"two\nlines\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CsvCell(c.in), c.cell) << c.in;
    EXPECT_EQ(CsvField(CsvCell(c.in)), c.field_of_cell) << c.in;
  }
  // Calls CsvField directly, since CsvCell would have trimmed the leading blank that forces the
  // quotes.
  EXPECT_EQ(CsvField(" lead"), "\" lead\"");
}

// The fourth value of each hero is its position: 1, 2 and 4 are taken, so the third column is
// empty and the row ends with an empty fifth. The second value appears as the level and the sixth
// as the stars. Each filled cell holds a comma and is therefore quoted.
TEST(CsvTest, HeroColumnsFollowPositions) {
  observe::Observation o;
  o.owner_name = "Kay";
  o.owner_uid = "42";
  o.heroes = {{40012, 30, 0, 1, 0, 2, 0, {}}, {99, 5, 0, 2, 0, 0, 0, {}}, {30002, 7, 0, 4, 0, 1, 0, {}}};
  const std::string csv = FormationsCsv({o});
  ASSERT_THAT(csv, StartsWith("\xEF\xBB\xBF"));
  // Skips the header record. With a single observation, the rest of the text is exactly its row.
  const std::string row = csv.substr(csv.find('\n') + 1);
  EXPECT_THAT(row, ::testing::EndsWith(
                       ",\"Sabeth Crane (Lv 30, 2\u2605)\",\"Hero 99 (Lv 5, 0\u2605)\",,\"Brannoc Hale (Lv 7, 1\u2605)\",\n"));
}

TEST(SafeMessageTest, OneBoundedLineWithoutSecrets) {
  const std::string long_text = "refused:\r\n" + std::string(1000, 'y');
  const std::string m = SafeMessage(long_text);
  EXPECT_EQ(m.find_first_of("\r\n"), std::string::npos);
  EXPECT_THAT(m, ::testing::EndsWith("\u2026"));
  // The ellipsis takes the place of one character but is three bytes long in UTF-8, so the size in
  // bytes exceeds the character limit by two.
  EXPECT_EQ(m.size(), kMaxMessageChars - 1 + std::string("\u2026").size());
  // Both occurrences are replaced, and the empty entry in the list of secrets must match nothing.
  EXPECT_EQ(SafeMessage("token abc123 and abc123", {"abc123", ""}), "token [hidden] and [hidden]");
  // A text of exactly the limit stays whole; the cut begins one character later.
  const std::string exact(kMaxMessageChars, 'z');
  EXPECT_EQ(SafeMessage(exact), exact);
  // Cut on a character boundary, never inside a UTF-8 sequence.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\u00e9";
  // Each character here has two bytes, so the kept part is twice the limit less one, which shows
  // that the limit counts characters and not bytes.
  const std::string cut = SafeMessage(wide);
  EXPECT_EQ(cut, std::string(wide.substr(0, 2 * (kMaxMessageChars - 1))) + "\u2026");
}

}  // namespace
}  // namespace ostvald::companion
