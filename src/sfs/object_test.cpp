/*
 * Exercises decoding of the binary SFS object format and the accessors on the decoded result. The
 * tests assemble wire bytes with the builders from the support encoder, pass them to DecodeObject,
 * and then either read the values back or compare the error text exactly. Raw values with a chosen
 * tag and payload stand in where the builders would produce well-formed data, so truncated and
 * negative sizes can be reached. The final test covers how decoded values and objects print.
 */
#include "sfs/object.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sfs_encoder.h"

namespace ostvald::sfs {
namespace {

using base::Bytes;
using testsupport::ArrayBuilder;
using testsupport::EncodedValue;
using testsupport::ObjectBuilder;

// A failed decode is recorded with a non-fatal EXPECT and an empty object is returned, so the
// calling test keeps running. The error text is evaluated just on failure, because gtest skips the
// streamed part when the check holds.
SfsObject MustDecode(const Bytes& body) {
  base::Result<SfsObject> obj = DecodeObject(body);
  EXPECT_TRUE(obj) << obj.error().text();
  return obj ? std::move(*obj) : SfsObject();
}

TEST(DecodeObject, EveryTypeCodeDecodesToItsKind) {
  const std::vector<int16_t> shorts = {-32768, 0, 32767};
  const std::vector<int32_t> ints = {-1, 2147483647};
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would come back changed. INT64_MIN covers the other end of the range.
  const std::vector<int64_t> longs = {INT64_MIN, 9007199254740993};
  // Both values are exact in binary, so they can be compared with plain equality.
  const std::vector<float> floats = {0.5f, -1.25f};
  // 1e300 lies far outside the range of a float, so narrowing on the way would show.
  const std::vector<double> doubles = {1e300, -0.0};
  const Bytes raw = {0, 1, 255};
  Bytes body = ObjectBuilder()
                   .PutNull("null")
                   .PutBool("bool", true)
                   .PutByte("byte", 200)
                   .PutShort("short", -2)
                   .PutInt("int", -70000)
                   .PutLong("long", 1700000000123)
                   .PutFloat("float", 0.25f)
                   .PutDouble("double", 2.5)
                   .Put("utf", "h\xC3\xA9llo")
                   .PutText("text", "long text")
                   .PutBoolArray("bools", {true, false, true})
                   .PutByteArray("bytes", raw)
                   .PutShortArray("shorts", shorts)
                   .PutIntArray("ints", ints)
                   .PutLongArray("longs", longs)
                   .PutFloatArray("floats", floats)
                   .PutDoubleArray("doubles", doubles)
                   .PutStringArray("strings", {"a", "", "c"})
                   .PutArray("array", ArrayBuilder().AddInt(1).AddString("two").AddNull().AddObject(
                                          ObjectBuilder().PutLong("uid", 7)))
                   .PutObject("object", ObjectBuilder().Put("name", "Wolf"))
                   .Build();
  SfsObject obj = MustDecode(body);

  // Keys come back in the order they were written to the wire, neither sorted nor in hash order.
  EXPECT_EQ(obj.Keys(), (std::vector<std::string>{"null", "bool", "byte", "short", "int", "long",
                                                   "float", "double", "utf", "text", "bools", "bytes",
                                                   "shorts", "ints", "longs", "floats", "doubles",
                                                   "strings", "array", "object"}));
  EXPECT_TRUE(obj.Get("null")->IsNull());
  EXPECT_EQ(obj.GetBool("bool"), true);
  // 200 is above 127, so a byte read as signed would give -56 here. GetInt widens the smaller
  // integer kinds, while type() still reports the kind that was on the wire.
  EXPECT_EQ(obj.GetInt("byte"), 200);
  EXPECT_EQ(obj.Get("byte")->type(), SfsType::kByte);
  EXPECT_EQ(obj.GetInt("short"), -2);
  EXPECT_EQ(obj.GetInt("int"), -70000);
  EXPECT_EQ(obj.GetInt("long"), 1700000000123);
  EXPECT_EQ(obj.GetDouble("float"), 0.25);
  EXPECT_EQ(obj.Get("float")->type(), SfsType::kFloat);
  EXPECT_EQ(obj.GetDouble("double"), 2.5);
  EXPECT_EQ(obj.GetString("utf"), "h\xC3\xA9llo");
  // Both string kinds are read through GetString; type() is what tells a long text from an
  // ordinary string.
  EXPECT_EQ(obj.GetString("text"), "long text");
  EXPECT_EQ(obj.Get("text")->type(), SfsType::kText);
  EXPECT_EQ(obj.Get("utf")->type(), SfsType::kUtfString);
  EXPECT_EQ(*obj.Get("bools")->Get<std::vector<bool>>(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(*obj.Get("bytes")->Get<Bytes>(), raw);
  EXPECT_EQ(*obj.Get("shorts")->Get<std::vector<int16_t>>(), shorts);
  EXPECT_EQ(*obj.Get("ints")->Get<std::vector<int32_t>>(), ints);
  EXPECT_EQ(*obj.Get("longs")->Get<std::vector<int64_t>>(), longs);
  EXPECT_EQ(*obj.Get("floats")->Get<std::vector<float>>(), floats);
  EXPECT_EQ(*obj.Get("doubles")->Get<std::vector<double>>(), doubles);
  EXPECT_EQ(*obj.Get("strings")->Get<std::vector<std::string>>(), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(obj.Get("strings")->Count(), 3u);

  const SfsArray* array = obj.GetArray("array");
  // Fatal checks, since the reads below dereference the array and its first four items.
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->size(), 4u);
  EXPECT_EQ(array->At(0)->AsInt(), 1);
  EXPECT_EQ(array->At(1)->AsString(), "two");
  EXPECT_TRUE(array->At(2)->IsNull());
  EXPECT_EQ(array->At(3)->AsObject()->GetInt("uid"), 7);
  // An index one past the end yields a null pointer rather than an exception, so callers can probe
  // without checking the size first.
  EXPECT_EQ(array->At(4), nullptr);
  EXPECT_EQ(obj.GetObject("object")->GetString("name"), "Wolf");

  std::vector<std::string> seen;
  // Collecting just the two container kinds checks both that the callback sees the right types and
  // that it visits entries in key order.
  obj.ForEach([&](std::string_view key, const SfsValue& value) {
    if (value.type() == SfsType::kSfsArray || value.type() == SfsType::kSfsObject) seen.emplace_back(key);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"array", "object"}));
}

TEST(SfsObject, MissingKeysAndWrongKindsReadAsEmpty) {
  SfsObject obj = MustDecode(ObjectBuilder().Put("name", "x").PutInt("lv", 3).PutDouble("d", 1.5).Build());
  EXPECT_FALSE(obj.Has("missing"));
  EXPECT_EQ(obj.Get("missing"), nullptr);
  EXPECT_EQ(obj.GetString("missing"), std::nullopt);
  EXPECT_EQ(obj.GetString("lv"), std::nullopt);
  EXPECT_EQ(obj.GetInt("name"), std::nullopt);
  // The refusal goes both ways: 1.5 is not truncated to 1, and the integer 3 under "lv" is not
  // widened to 3.0 or taken as true.
  EXPECT_EQ(obj.GetInt("d"), std::nullopt);  // floats are never read as integers
  EXPECT_EQ(obj.GetDouble("lv"), std::nullopt);
  EXPECT_EQ(obj.GetBool("lv"), std::nullopt);
  EXPECT_EQ(obj.GetObject("name"), nullptr);
  EXPECT_EQ(obj.GetArray("name"), nullptr);
  // An absent key and a wrong kind both give an empty optional, so value_or supplies the default
  // for either case.
  EXPECT_EQ(obj.GetInt("missing").value_or(0), 0);
}

// A repeated key keeps its first position and takes the last value, in small objects
// (searched linearly) and large ones (hash index) alike.
TEST(SfsObject, RepeatedKeyKeepsFirstPositionLastValue) {
  for (int filler : {0, 40}) {
    ObjectBuilder b;
    b.PutInt("a", 1).Put("b", "x");
    for (int i = 0; i < filler; ++i) b.PutInt("k" + std::to_string(i), i);
    // Written after all the fillers, so in the large case the repeat arrives behind 42 earlier
    // entries.
    b.PutInt("a", 2);
    SfsObject obj = MustDecode(b.Build());
    // The repeat adds no entry: the sizes are 2 and 42, not 3 and 43.
    ASSERT_EQ(obj.size(), size_t(2 + filler));
    EXPECT_EQ(obj.Keys()[0], "a");
    EXPECT_EQ(obj.GetInt("a"), 2);
    EXPECT_EQ(obj.GetString("b"), "x");
    if (filler > 0) {
      EXPECT_EQ(obj.GetInt("k39"), 39);
      // The last key is still the last filler, which shows that the repeated "a" was overwritten
      // in place and not moved to the end.
      EXPECT_EQ(obj.Keys().back(), "k39");
    }
  }
  SfsObject copy = MustDecode(ObjectBuilder().PutInt("a", 1).Build());
  // Grows a decoded object from 1 to 101 keys through Put, so the index is tested on insertions as
  // well as on decoding.
  for (int i = 0; i < 100; ++i) copy.Put("n" + std::to_string(i), SfsValue::FromInt(i));
  SfsObject second = copy;  // copies keep a working index
  EXPECT_EQ(second.GetInt("n77"), 77);
  EXPECT_FALSE(second.Has("n100"));
}

TEST(DecodeObject, EmptyObjectAndTrailingBytes) {
  // The smallest valid body: tag 0x12 (18) followed by a two-byte entry count of zero.
  SfsObject obj = MustDecode({0x12, 0x00, 0x00});
  EXPECT_TRUE(obj.empty());
  base::Result<SfsObject> bad = DecodeObject(Bytes{0x12, 0x00, 0x00, 0x00});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "sfsobject: 1 trailing bytes after decoded object");
}

// Builds from the inside out: the leaf object is level 1 and the loop wraps it levels - 1 times,
// so Nested(3) is {o:{o:{leaf:1}}}. The outermost object counts as a level, and the integer leaf
// does not.
Bytes Nested(int levels) {
  ObjectBuilder inner;
  inner.PutInt("leaf", 1);
  for (int i = 1; i < levels; ++i) inner = ObjectBuilder().PutObject("o", inner);
  return inner.Build();
}

TEST(DecodeObject, DepthLimit) {
  EXPECT_TRUE(DecodeObject(Nested(64)));
  base::Result<SfsObject> deep = DecodeObject(Nested(65));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "sfsobject: nesting depth exceeds 64");

  // Arrays count as levels as well.
  ArrayBuilder arr;
  arr.AddInt(1);
  // The first array is one level and 62 wraps make it 63; the enclosing object brings the total to
  // exactly 64. The extra wrap further down makes it 65, which is refused.
  for (int i = 2; i < 64; ++i) arr = ArrayBuilder().AddArray(arr);
  EXPECT_TRUE(DecodeObject(ObjectBuilder().PutArray("a", arr).Build()));
  arr = ArrayBuilder().AddArray(arr);
  EXPECT_EQ(DecodeObject(ObjectBuilder().PutArray("a", arr).Build()).error().text(),
            "sfsobject: nesting depth exceeds 64");
}

TEST(DecodeObject, NodeBudgetIsChargedBeforeArraysAreRead) {
  // 30000 elements still fit the signed two-byte element count, whose maximum is 32767, so several
  // arrays are needed to reach the budget.
  const std::vector<int32_t> big(30000, 7);
  auto body = [&](int arrays) {
    ObjectBuilder b;
    for (int i = 0; i < arrays; ++i) b.PutIntArray("a" + std::to_string(i), big);
    return b.Build();
  };
  EXPECT_TRUE(DecodeObject(body(9)));
  // Nine arrays hold 270000 elements and pass. Ten hold exactly 300000, which alone would not
  // exceed the limit, so the refusal also shows that more than the list elements is charged.
  base::Result<SfsObject> over = DecodeObject(body(10));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "sfsobject: decoded node count exceeds 300000");

  // A hostile count is refused by the budget before its (missing) elements are read.
  ObjectBuilder hostile;
  for (int i = 0; i < 9; ++i) hostile.PutIntArray("a" + std::to_string(i), big);
  // The payload is a bare count of 0x7FFF, or 32767, with no elements behind it. Added to the
  // 270000 already charged it passes 300000; reading elements first would report an unexpected EOF
  // instead.
  hostile.PutValue("b", EncodedValue::Raw(12, Bytes{0x7F, 0xFF}));
  EXPECT_EQ(DecodeObject(hostile.Build()).error().text(), "sfsobject: decoded node count exceeds 300000");
}

TEST(DecodeObject, ErrorMessages) {
  // Positions in the texts are byte offsets of the offending tag from the start of the body. For
  // tag 21, three header bytes, a two-byte key length and the one-byte key "k" put it at 6; in the
  // tag 19 case the entry for "a" takes eight more bytes, giving 14. List counts take two signed
  // bytes, byte array and text sizes four, so FF FF reads as -1 and FF FF FF FE as -2. Reads of a
  // single byte have their own EOF text without a "have" count.
  struct Case {
    std::string name;
    Bytes body;
    std::string text;
  } cases[] = {
      {"empty body", {}, "sfsobject: unexpected EOF reading byte"},
      {"wrong top tag", {0x11, 0x00, 0x00}, "sfsobject: expected top-level tag 18 (SFS_OBJECT), got 17"},
      {"cut count", {0x12, 0x00}, "sfsobject: unexpected EOF reading 2 bytes (have 1)"},
      {"negative count", {0x12, 0xFF, 0xFF}, "sfsobject: array negative size: -1"},
      {"unsupported tag", ObjectBuilder().PutInt("a", 1).PutValue("b", EncodedValue::Raw(19, {})).Build(),
       "sfsobject: unsupported decode tag 19 at pos 14"},
      {"tag 21", ObjectBuilder().PutValue("k", EncodedValue::Raw(21, {})).Build(),
       "sfsobject: unsupported decode tag 21 at pos 6"},
      {"missing tag", ObjectBuilder().SetCount(1).Build(), "sfsobject: unexpected EOF reading 2 bytes (have 0)"},
      {"cut bool", ObjectBuilder().PutValue("k", EncodedValue::Raw(1, {})).Build(),
       "sfsobject: unexpected EOF reading byte"},
      {"cut long", ObjectBuilder().PutValue("k", EncodedValue::Raw(5, {1, 2, 3})).Build(),
       "sfsobject: unexpected EOF reading 8 bytes (have 3)"},
      {"cut string", ObjectBuilder().PutValue("k", EncodedValue::Raw(8, {0x00, 0x05, 'a'})).Build(),
       "sfsobject: unexpected EOF reading 5 bytes (have 1)"},
      {"negative byte array", ObjectBuilder().PutValue("k", EncodedValue::Raw(10, {0x80, 0, 0, 0})).Build(),
       "sfsobject: byte array negative size: -2147483648"},
      {"negative text", ObjectBuilder().PutValue("k", EncodedValue::Raw(20, {0xFF, 0xFF, 0xFF, 0xFE})).Build(),
       "sfsobject: text negative size: -2"},
      {"negative list", ObjectBuilder().PutValue("k", EncodedValue::Raw(12, {0xFF, 0xFF})).Build(),
       "sfsobject: array negative size: -1"},
      {"cut int list", ObjectBuilder().PutValue("k", EncodedValue::Raw(12, {0x00, 0x02, 0, 0, 0, 1, 9})).Build(),
       "sfsobject: unexpected EOF reading 4 bytes (have 1)"},
      {"cut bool list", ObjectBuilder().PutValue("k", EncodedValue::Raw(9, {0x00, 0x02, 1})).Build(),
       "sfsobject: unexpected EOF reading byte"},
      {"cut string list", ObjectBuilder().PutValue("k", EncodedValue::Raw(16, {0x00, 0x02, 0, 1, 'a', 0})).Build(),
       "sfsobject: unexpected EOF reading 2 bytes (have 1)"},
      {"cut nested", ObjectBuilder().PutValue("k", EncodedValue::Raw(18, {0x00, 0x01, 0x00})).Build(),
       "sfsobject: unexpected EOF reading 2 bytes (have 1)"},
      {"cut array", ObjectBuilder().PutValue("k", EncodedValue::Raw(17, {0x00, 0x01})).Build(),
       "sfsobject: unexpected EOF reading byte"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as the checks in the loop share the same source
    // position.
    SCOPED_TRACE(c.name);
    base::Result<SfsObject> got = DecodeObject(c.body);
    // Fatal because error() is read next; a body that unexpectedly decodes ends the test, and
    // later rows do not run.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST(DecodeObject, StringLengthsAreUnsigned) {
  // 65535 is 0xFFFF, the largest two-byte length. Read as signed it would be -1, as it is for list
  // counts, so keys and string values need their own unsigned read.
  std::string longest(65535, 'z');
  SfsObject obj = MustDecode(ObjectBuilder().Put("s", longest).Put(std::string(65535, 'k'), "v").Build());
  EXPECT_EQ(obj.GetString("s"), longest);
  EXPECT_EQ(obj.GetString(std::string(65535, 'k')), "v");
}

TEST(SfsValue, PrintsOnlyRedactedForms) {
  SfsObject obj = MustDecode(ObjectBuilder().Put("loginKey", "abcdefghijklmnop").Build());
  const SfsValue& v = *obj.Get("loginKey");
  std::ostringstream os;
  os << v;
  // A value printed alone does not know its key, so it gives a fixed text that reveals neither
  // kind nor length.
  EXPECT_EQ(os.str(), "[REDACTED SFSValue]");
  EXPECT_EQ(fmt::format("{}", v), "[REDACTED SFSValue]");
  EXPECT_EQ(v.DebugString(), v.String());

  SfsObject with_array = MustDecode(ObjectBuilder().PutArray("a", ArrayBuilder().AddInt(1).AddInt(2)).Build());
  EXPECT_EQ(fmt::format("{}", *with_array.GetArray("a")), "[REDACTED 2 items]");
  std::ostringstream os2;
  os2 << obj;
  // Inside an object the key is known and "loginKey" is sensitive, so the value goes through
  // Redact: 16 characters give 16 / 8 = 2 kept at each end, hence "ab...op".
  EXPECT_EQ(os2.str(), "{loginKey=ab...op}");
  EXPECT_EQ(fmt::format("{}", obj), "{loginKey=ab...op}");
}

}  // namespace
}  // namespace ostvald::sfs
