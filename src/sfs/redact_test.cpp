/*
 * Pins the redaction and text-form rules with literal expected strings: how a sensitive text is
 * stubbed, which keys count as sensitive, how values print, and what the storable JSON copy keeps.
 * Many of the objects are written with ObjectBuilder and read back through DecodeObject, so those
 * cases run through the decoder as well; others are filled directly with Put and Add. The budget
 * cases count units against the limit of 50000, and the depth case nests objects past the level
 * where the copy stops.
 */
#include "sfs/redact.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "support/sfs_encoder.h"

namespace ostvald::sfs {
namespace {

using base::Bytes;
using testsupport::ArrayBuilder;
using testsupport::ObjectBuilder;

// A failed decode is reported with EXPECT, which lets the test go on, so the caller then works
// with an empty object. ASSERT would not compile here, because it returns without a value.
SfsObject MustDecode(const ObjectBuilder& b) {
  base::Result<SfsObject> obj = DecodeObject(b.Build());
  EXPECT_TRUE(obj) << obj.error().text();
  return obj ? std::move(*obj) : SfsObject();
}

// Held as a std::string because the expected texts are joined with +, which takes no string_view
// beside a string before C++26.
const std::string kMarker(kTruncationMarker);

// The number of characters shown at each end grows with the length: none for 8, one for 9 and 15,
// two for 16, four for 40 and still four for 2004. Empty text stays empty and does not become
// "***".
TEST(Redact, StubsByLength) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"12345678", "***"},
      {"123456789", "1...9"},
      {std::string(14, 'a') + "b", "a...b"},
      {"abcdefghijklmnop", "ab...op"},
      {"0123456789012345678901234567890123456789", "0123...6789"},
      // Eight characters in more than eight bytes are still too short to show.
      {e_acute + e_acute + e_acute + e_acute + "abcd", "***"},
      // Characters, not bytes, are kept whole.
      {e_acute + "bcdefgh" + e_acute, e_acute + "..." + e_acute},
      {std::string(2000, 'x') + "tail", "xxxx...tail"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

TEST(Redact, RunePrefixAndSuffix) {
  // Five characters of 1, 2, 3, 4 and 1 bytes, so counting bytes in place of characters shows at
  // once: the first three characters take 6 bytes and the last two take 5.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(FirstNRunesPrefix(text, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(LastNRunesSuffix(text, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(FirstNRunesPrefix(text, 10), text);
  EXPECT_EQ(LastNRunesSuffix(text, 5), text);
  EXPECT_EQ(FirstNRunesPrefix(text, 0), "");
  // A stray byte is one character and stays as it is.
  EXPECT_EQ(FirstNRunesPrefix("\xFF\xC3xyz", 2), "\xFF\xC3");
  // The text ends in a euro sign that lacks its last byte. Its two remaining bytes count as one
  // character each, so they alone are the last two.
  EXPECT_EQ(LastNRunesSuffix("ab\xE2\x82", 2), "\xE2\x82");
}

TEST(IsSensitiveSfsKey, ListSubstringsAndCase) {
  // The size is pinned, so a key added to or dropped from the list must be matched here.
  EXPECT_EQ(SensitiveSfsKeys().size(), 39u);
  for (std::string_view key : SensitiveSfsKeys()) EXPECT_TRUE(IsSensitiveSfsKey(key)) << key;
  // The Kelvin sign U+212A lower-cases to a plain k. Lower-casing that handles ASCII letters alone
  // would let the last key through.
  for (std::string_view key : {"LoginKey", "EMAIL", "imei", "myTokenList", "userPassword",
                               "clientSecret", "SessionId", "cookieJar", "accessKey", "RefreshKey",
                               "t\xE2\x84\xAA"}) {  // "tK" spelled with the Kelvin sign
    EXPECT_TRUE(IsSensitiveSfsKey(key)) << key;
  }
  // Keys are judged by what they look like: every spelling of a credential seen in the wild.
  for (std::string_view key : {"passwd", "pwd", "pass", "auth", "authorization", "sign", "signature", "apiKey", "jwt",
                               "sid", "credential", "privateKey", "otp", "pin", "authKey", "ticket", "loginKeys",
                               "X-Api-KEY", "refresh_jwt", "otpCode", "userCredentials", "PIN"}) {
    EXPECT_TRUE(IsSensitiveSfsKey(key)) << key;
  }
  // The keys the records' enrichment reads back from the sanitised tree must stay in it.
  for (std::string_view key : {"uid", "name", "power", "atk", "mailId", "unit", "", "playerServerId",
                               "mainBuildingLevel", "baseLevel", "ownerLv", "hqLevel", "ownerIcon", "allianceIcon",
                               "ownerIconVer", "target", "status", "_proto", "spin", "sidebar"}) {
    // "spin" and "sidebar" contain "pin" and "sid", which count as whole keys and not as
    // substrings.
    EXPECT_FALSE(IsSensitiveSfsKey(key)) << key;
  }
}

TEST(RedactSfsValue, ByKind) {
  SfsArray two;
  two.Add(SfsValue::FromInt(1));
  two.Add(SfsValue::Null());
  SfsObject fields;
  fields.Put("a", SfsValue::FromInt(1));
  // The text with a carriage return shows the order of steps: the stub is cut first, with the
  // return as one of its two leading characters, and is then escaped to \x0d. Escaping first would
  // have left "a\" at the front.
  struct Case {
    SfsValue value;
    std::string out;
  } cases[] = {
      {SfsValue::FromUtfString("abcdefghijklmnop"), "ab...op"},
      {SfsValue::FromText("a\rcdefghijklmnop"), "a\\x0d...op"},
      {SfsValue::FromUtfString("short"), "***"},
      {SfsValue::FromIntArray({1, 2, 3}), "[REDACTED 3 items]"},
      {SfsValue::FromByteArray(Bytes(5)), "[REDACTED 5 items]"},
      {SfsValue::FromUtfStringArray({"x"}), "[REDACTED 1 items]"},
      {SfsValue::FromArray(two), "[REDACTED 2 items]"},
      {SfsValue::FromObject(fields), "[REDACTED 1 fields]"},
      {SfsValue::FromLong(123456789), "[REDACTED]"},
      {SfsValue::FromBool(true), "[REDACTED]"},
      {SfsValue::Null(), "[REDACTED]"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSfsValue(c.value), c.out);
}

TEST(TextForm, RedactsSensitiveKeys) {
  SfsObject obj = MustDecode(ObjectBuilder()
                                 .PutInt("uid", 5)
                                 .Put("loginKey", "abcdefghijklmnop")
                                 .Put("LOGINkey", "abcdefghijklmnop")
                                 .Put("myTokenList", "visible-token-value")
                                 .Put("userPassword", "hunter2hunter2")
                                 .PutLong("deviceId", 99)
                                 .PutObject("email", ObjectBuilder().Put("x", "y"))
                                 .Put("name", "Wolf"));
  // Keys print with the case and order they were put in. The 14 characters of the password show
  // one at each end, the 19 of the token value two, and an object under a sensitive key shows its
  // size alone.
  EXPECT_EQ(obj.String(),
            "{uid=5, loginKey=ab...op, LOGINkey=ab...op, myTokenList=vi...ue, userPassword=h...2, "
            "deviceId=[REDACTED], email=[REDACTED 1 fields], name=Wolf}");
  EXPECT_EQ(obj.DebugString(), obj.String());
}

TEST(TextForm, ValuesOfEveryKind) {
  // Floats must be formatted at float precision: widened to double, 0.1f would print as
  // 0.10000000149011612.
  const std::vector<float> floats = {1e6f, 0.1f};
  // These straddle the switch to exponent form: 123456 and 0.0001 print plainly, 1234567 and
  // 0.00001 do not. The sign of negative zero is kept.
  const std::vector<double> doubles = {1234567.0, 123456.0, 0.0001, 0.00001, -0.0, 1e21};
  SfsObject obj = MustDecode(
      ObjectBuilder()
          .PutNull("n")
          .PutBool("b", false)
          .PutByte("y", 255)
          .PutDouble("d", 2.5)
          .PutFloat("f", 0.1f)
          .PutBoolArray("ba", {true, false})
          .PutByteArray("bytes", Bytes{1, 2})
          .PutFloatArray("fa", floats)
          .PutDoubleArray("da", doubles)
          .PutStringArray("sa", {"p q", "r"})
          .PutArray("arr", ArrayBuilder().AddInt(1).AddString("s").AddObject(ObjectBuilder().PutInt("z", 0)))
          .PutObject("o", ObjectBuilder().Put("pw", "secretvalue1").PutShort("lv", -3)));
  // Typed arrays are joined by spaces without quotes, so "p q" and "r" read like three items,
  // while an SfsArray is joined by commas. Redaction also reaches the key inside the nested
  // object.
  EXPECT_EQ(obj.String(),
            "{n=<nil>, b=false, y=255, d=2.5, f=0.1, ba=[true false], bytes=[1 2], fa=[1e+06 0.1], "
            "da=[1.234567e+06 123456 0.0001 1e-05 -0 1e+21], sa=[p q r], arr=[1, s, {z=0}], "
            "o={pw=s...1, lv=-3}}");
}

TEST(TextForm, KeysAndTextsAreSanitisedForTerminals) {
  // Newline and tab pass through, in keys too. Carriage return, escape, delete and 0x01 become \x
  // and two hex digits; left raw, the sequence ESC [2J would clear a terminal's screen.
  SfsObject obj = MustDecode(ObjectBuilder()
                                 .PutInt("a\nb", 1)
                                 .PutInt("c\rd", 2)
                                 .Put("t", "tab\there\x1b[2J\x7f")
                                 .PutStringArray("l", {"x\x01"}));
  EXPECT_EQ(obj.String(), "{a\nb=1, c\\x0dd=2, t=tab\there\\x1b[2J\\x7f, l=[x\\x01]}");
}

TEST(TextForm, BudgetStopsWideObjectsWithOneMarker) {
  SfsObject obj;
  for (int i = 0; i < 60000; ++i) obj.Put("k" + std::to_string(i), SfsValue::FromInt(i));
  std::string text = obj.String();
  EXPECT_TRUE(text.ends_with("k49999=49999, " + kMarker + "}"));
  EXPECT_EQ(text.find("k50000"), std::string::npos);
  // The first marker found sits just before the closing brace, so there can be no second one.
  EXPECT_EQ(text.find(kMarker), text.size() - kMarker.size() - 1);
}

TEST(TextForm, BudgetIsSharedByNestedValues) {
  // 1 unit for "s" and 49994 for its text leave 5: one for "l" and four of its ten elements.
  SfsObject obj = MustDecode(ObjectBuilder()
                                 .PutText("s", std::string(49994, 'x'))
                                 .PutIntArray("l", std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})
                                 .PutIntArray("m", std::vector<int32_t>{1}));
  // The list's bracket is closed before the marker. The entry m has no units left and is dropped
  // without a marker of its own.
  EXPECT_EQ(obj.String(), "{s=" + std::string(49994, 'x') + ", l=[0 1 2 3] " + kMarker + "}");

  // A text that runs out is cut before a multi-byte character, never inside it.
  std::string text = std::string(49996, 'a') + "\xE2\x82\xAC" + "tail";
  SfsObject cut = MustDecode(ObjectBuilder().Put("nested", "x").PutObject(
      "o", ObjectBuilder().Put("t", text).PutInt("after", 1)));
  // Units: nested 1 + "x" 1, o 1, t 1, then 49996 for the text: the cut falls in the euro sign.
  EXPECT_EQ(cut.String(), "{nested=x, o={t=" + std::string(49996, 'a') + " " + kMarker + "}}");

  // Arrays take a unit per item with the same single marker.
  SfsArray items;
  // The key a takes one unit, which leaves 49999 for these 50001 items, so the array is cut and b
  // is not reached.
  for (int i = 0; i < 50001; ++i) items.Add(SfsValue::FromByte(1));
  SfsObject wide;
  wide.Put("a", SfsValue::FromArray(items));
  wide.Put("b", SfsValue::FromInt(2));
  std::string s = wide.String();
  EXPECT_TRUE(s.ends_with(", 1, " + kMarker + "]}")) << s.substr(s.size() - 100);
  // Equal positions from both ends mean a single marker. The check before this one rules out that
  // it is absent, when both searches would give npos.
  EXPECT_EQ(s.find(kMarker), s.rfind(kMarker));
}

TEST(SanitizedObject, DropsSensitiveKeysAndKeepsTypes) {
  const std::vector<float> floats = {0.1f};
  const std::vector<int64_t> longs = {1, -2};
  SfsObject obj = MustDecode(ObjectBuilder()
                                 .PutLong("uid", 42)
                                 .Put("LoginKey", "secret")
                                 .PutInt("myTokenList", 1)
                                 .Put("name", "Wolf <3")
                                 .PutByteArray("blob", Bytes{0xDE, 0xAD, 0xBE, 0xEF})
                                 .PutFloat("f", 0.1f)
                                 .PutFloatArray("fa", floats)
                                 .PutLongArray("la", longs)
                                 .PutBoolArray("bools", {true})
                                 .PutNull("nothing")
                                 .PutByte("byte", 7)
                                 .PutArray("marches", ArrayBuilder().AddObject(
                                                          ObjectBuilder().PutInt("x", 1).Put("sessionKey", "s")))
                                 .PutObject("zeta", ObjectBuilder().PutDouble("d", 1.5)));
  nlohmann::json tree = SanitizedObject(obj);
  // nlohmann::json keeps object keys sorted, so blob comes first although uid was put first. The
  // sensitive keys are gone whatever their value's type, also inside the list.
  EXPECT_EQ(base::ToJson(tree),
            R"({"blob":"3q2+7w==","bools":[true],"byte":7,"f":0.1,"fa":[0.1],"la":[1,-2],)"
            R"("marches":[{"x":1}],"name":"Wolf \u003c3","nothing":null,"uid":42,"zeta":{"d":1.5}})");
  EXPECT_TRUE(SanitizedObject(nullptr).is_null());
}

TEST(SanitizedObject, StopsAtDepth32) {
  ObjectBuilder b;
  b.PutInt("leaf", 1);
  // Wraps the leaf object 39 times, which gives 40 nested objects at depths 0 to 39, well past the
  // limit.
  for (int i = 1; i < 40; ++i) b = ObjectBuilder().PutObject("o", b);
  nlohmann::json tree = SanitizedObject(MustDecode(b));
  int maps = 0;
  const nlohmann::json* node = &tree;
  while (node->is_object()) {
    ++maps;
    // The const operator[] needs the key to exist. It does in each object walked here, since the
    // one object without "o" is the leaf at depth 39, beyond the cut; a higher limit would need
    // more wrapping above.
    node = &(*node)["o"];
  }
  EXPECT_EQ(maps, 33);  // the top object at depth 0 down to depth 32
  EXPECT_TRUE(node->is_null());
}

}  // namespace
}  // namespace ostvald::sfs
