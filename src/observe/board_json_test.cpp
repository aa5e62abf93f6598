// The description machinery of the board JSON, on a record of its own that has one field
// of every kind the boards use: what each presence writes, and what the reader does with
// missing, mistyped and unknown values.
#include "observe/board_json.h"

#include <gtest/gtest.h>

namespace ostvald::observe {
namespace {

// The defaulted comparison takes in new members by itself, so a member left out of BoardFields
// fails a round-trip comparison as soon as a test sets it.
struct Item {
  std::string id;
  bool operator==(const Item&) const = default;
};

struct Sample {
  std::string text;                      // Always
  std::string note;                      // Omit
  int count = 0;                         // Omit
  bool flag = false;                     // Omit
  base::Time at;                         // Omit, but times are always written
  std::vector<Item> items;               // NullIfEmpty
  std::vector<int64_t> numbers;          // Omit
  std::vector<std::string> marks;        // Omit
  std::vector<std::vector<Item>> pairs;  // Omit
  std::optional<bool> known;             // Omit
  std::optional<Item> extra;             // Omit
  std::map<int, Item> by_day;            // Always
  bool operator==(const Sample&) const = default;
};

// Lookup by argument type finds this overload although it sits in the unnamed namespace, because
// Item lives there too.
constexpr auto BoardFields(const Item*) {
  using namespace boardjson;
  return std::tuple{Always("id", &Item::id)};
}

constexpr auto BoardFields(const Sample*) {
  using namespace boardjson;
  using R = Sample;
  return std::tuple{Always("text", &R::text),       Omit("note", &R::note),       Omit("count", &R::count),
                    Omit("flag", &R::flag),         Omit("at", &R::at),           NullIfEmpty("items", &R::items),
                    Omit("numbers", &R::numbers),   Omit("marks", &R::marks),     Omit("pairs", &R::pairs),
                    Omit("known", &R::known),       Omit("extra", &R::extra),     Always("byDay", &R::by_day)};
}

// A default Sample shows each presence on empty input: nine fields are marked Omit, yet "at" still
// appears because a time never counts as empty.
TEST(BoardFields, EmptyValuesFollowTheirPresence) {
  EXPECT_EQ(ToJson(Sample{}), R"({"text":"","at":"0001-01-01T00:00:00Z","items":null,"byDay":{}})");
}

// Checks the exact text first and then the way back, so a writer and reader that agree on a wrong
// form still fail.
TEST(BoardFields, FullValuesInDeclaredOrderAndMapKeysByteWise) {
  // Several values sit on an edge: known holds false but is written because only a missing value
  // is empty, and the empty text in marks and the empty inner list in pairs must survive as
  // elements.
  Sample s{.text = "<a>",
           .note = "n",
           .count = -3,
           .flag = true,
           .at = base::Time::FromUnix(1781596800, 500000000),
           .items = {{"i1"}},
           .numbers = {1, 20},
           .marks = {"W", ""},
           .pairs = {{{"p1"}, {"p2"}}, {}},
           .known = false,
           .extra = Item{"x"},
           .by_day = {{7, {"d7"}}, {10, {"d10"}}}};
  const std::string text = ToJson(s);
  EXPECT_EQ(text, R"({"text":"\u003ca\u003e","note":"n","count":-3,"flag":true,"at":"2026-06-16T08:00:00.5Z",)"
                  R"("items":[{"id":"i1"}],"numbers":[1,20],"marks":["W",""],"pairs":[[{"id":"p1"},{"id":"p2"}],[]],)"
                  R"("known":false,"extra":{"id":"x"},"byDay":{"10":{"id":"d10"},"7":{"id":"d7"}}})");
  Sample back;
  ASSERT_TRUE(ParseJson(text, &back));
  EXPECT_EQ(back, s);
}

// Mistyped fields end up equal to defaults, so the expected value names only what survives. In
// numbers, 2.9 truncates to 2 while "3" and null are dropped; in pairs, the 2 is dropped from the
// inner list and "x" is dropped whole.
TEST(BoardFields, ReaderSkipsWhatItCannotReadAndKeepsTextPositions) {
  Sample s;
  ASSERT_TRUE(ParseJson(R"({"text":5,"count":"7","flag":1,"at":"soon","items":[{"id":"a"},3,[],{"id":"b"}],)"
                        R"("numbers":[1,2.9,"3",null],"marks":["W",1,"L"],"pairs":[[{"id":"p"},2],"x"],)"
                        R"("known":"yes","extra":[],"byDay":{"2":{"id":"d"},"x":{"id":"bad"},"3":4},"other":{}})",
                        &s));
  EXPECT_EQ(s, (Sample{.items = {{"a"}, {"b"}},
                       .numbers = {1, 2},
                       .marks = {"W", "", "L"},
                       .pairs = {{{"p"}}},
                       .by_day = {{2, {"d"}}}}));
}

}  // namespace
}  // namespace ostvald::observe
