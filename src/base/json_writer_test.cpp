/*
 * Checks the exact text the writer produces and the fallbacks of the JSON readers. The string and
 * float tests run tables of input and expected output through the append functions. The tree tests
 * parse their input first, so they cover parser and writer together.
 */
#include "base/json_writer.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/json_read.h"

namespace ostvald::base {
namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong form, a surrogate.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    // Names the input, since one loop serves all cases.
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

// The cases sit on both sides of the switch to exponent form: 0.000001 and 1e20 stay fixed, 1.5e-7
// and 1e21 do not.
TEST(JsonWriter, ShortestFloats) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},           {1, "1"},           {-2, "-2"},          {0.1, "0.1"},
      {1.5e6, "1500000"}, {123456.789, "123456.789"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"}, {-1e-7, "-1e-7"},
      {0.30000000000000004, "0.30000000000000004"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonDouble(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, FieldOrderIsKeptAndTreesAreSorted) {
  JsonWriter w;
  w.BeginObject().Field("zeta", 1).Field("alpha", "x").Key("tree");
  // The streamed fields keep call order, zeta before alpha, while the tree's keys are sorted at
  // each level, including the object inside the array.
  w.Value(Json::parse(R"({"b":[1,2.5,{"z":true,"a":null}],"a":"<"})"));
  w.Key("empty").BeginArray().EndArray().EndObject();
  EXPECT_EQ(w.str(), R"({"zeta":1,"alpha":"x","tree":{"a":"\u003c","b":[1,2.5,{"a":null,"z":true}]},"empty":[]})");
}

// The empty object must stay on one line as {}, while each closing bracket steps back to the
// indent of the line that opened it.
TEST(JsonWriter, IndentedOutput) {
  EXPECT_EQ(ToJson(Json::parse(R"({"b":{"c":[1]},"a":{}})"), 2),
            "{\n  \"a\": {},\n  \"b\": {\n    \"c\": [\n      1\n    ]\n  }\n}");
}

TEST(JsonRead, MissingAndWrongTypedKeysReadEmpty) {
  auto j = ParseJson(R"({"s":"x","n":3,"f":2.5,"b":true,"wrong":[1]})");
  // Stops the test here on failure, because the lines below dereference j.
  ASSERT_TRUE(j);
  EXPECT_EQ(JsonString(*j, "s"), "x");
  // The key exists but holds an array, which must read like a missing string.
  EXPECT_EQ(JsonString(*j, "wrong"), "");
  EXPECT_EQ(JsonInt(*j, "n"), 3);
  EXPECT_EQ(JsonInt(*j, "missing"), 0);
  EXPECT_EQ(JsonDouble(*j, "f"), 2.5);
  EXPECT_TRUE(JsonBool(*j, "b"));
  EXPECT_FALSE(ParseJson("{nope"));
}

}  // namespace
}  // namespace ostvald::base
