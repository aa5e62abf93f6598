// Cross-check of the object codec against the official SmartFoxServer 2X JavaScript client
// (npm package sfs2x-api), installed into the build tree on first use. Both directions:
// objects the client encodes must decode to the values it was given, and objects our test
// encoder writes must decode to the same tree in the client as in DecodeObject.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "sfs/object.h"
#include "support/sfs_encoder.h"

namespace ostvald::sfs {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using nlohmann::json;
using testsupport::ArrayBuilder;
using testsupport::ObjectBuilder;

// Both paths are placed between single quotes in the shell commands below, so neither may contain
// a single quote.
const fs::path kInstallDir = SFS2X_DIR;
const fs::path kScript = SFS2X_SCRIPT;

// Writes two lower-case digits per byte, high half first: 175 gives 10 and 15, so "af". The result
// is compared as text with the script's trees, so the letter case matters.
std::string Hex(base::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Reads the digits in pairs and ignores an odd one at the end: "abc" gives the single byte 0xab.
// std::stoi throws on a pair that does not start with a number.
Bytes Unhex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The canonical typed tree the check script prints: [typeCode, payload].
json Tree(const SfsValue& v);

// Entries are a list of [key, tree] pairs and not a JSON object, so the comparison also covers the
// order of the keys. The code 18 is written by hand because the top object is not wrapped in an
// SfsValue that could give its type.
json Tree(const SfsObject& o) {
  json entries = json::array();
  for (size_t i = 0; i < o.size(); ++i) entries.push_back(json::array({o.Keys()[i], Tree(o.ValueAt(i))}));
  return json::array({18, entries});
}

json Tree(const SfsValue& v) {
  json payload = std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // 64-bit integers travel as decimal text, since a JavaScript number holds integers
          // exactly only up to 2^53.
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, float>) {
          // JavaScript has no separate float type, so the value is widened to the double the
          // client sees: 0.1f becomes 0.10000000149011612 on both sides.
          return double(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return Hex(x);
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          json list = json::array();
          for (int64_t n : x) list.push_back(std::to_string(n));
          return list;
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          json list = json::array();
          for (float f : x) list.push_back(double(f));
          return list;
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          // The elements of vector<bool> are proxies, so each is read into a plain bool first.
          json list = json::array();
          for (bool b : x) list.push_back(b);
          return list;
        } else if constexpr (std::is_same_v<T, SfsArray>) {
          json list = json::array();
          for (const SfsValue& item : x.Items()) list.push_back(Tree(item));
          return list;
        } else if constexpr (std::is_same_v<T, SfsObject>) {
          // Tree of an object gives [18, entries]. Only the entries are taken, because the type
          // code is added once for all kinds at the end.
          return Tree(x)[1];
        } else {
          // The remaining payload types must convert to JSON by themselves; one that cannot stops
          // the compile here.
          return json(x);
        }
      },
      v.payload());
  // The type code is part of the tree, so a byte 3 and an int 3 do not compare equal.
  return json::array({int(v.type()), payload});
}

// Installs the client once per build tree (under a lock: ctest may run the cases in
// parallel). Gives the reason when it cannot be had.
std::string EnsureClient() {
  // The error is not looked at here: without the directory the cd in the install command fails and
  // is reported there.
  std::error_code ec;
  fs::create_directories(kInstallDir, ec);
  if (std::system("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1") != 0) {
    return "node or npm is not installed";
  }
  const std::string dir = kInstallDir.string();
  // The test for the package runs inside the lock, so a process that waited finds it installed and
  // does not start npm again. The timeout ends a hanging download after 180 seconds, and --prefix
  // keeps npm from choosing a parent directory that has its own package.json.
  const std::string cmd =
      "cd '" + dir + "' && flock '" + dir + "/.lock' sh -c '[ -d node_modules/sfs2x-api ] || "
      "timeout 180 npm install --no-audit --no-fund --no-package-lock --loglevel=error "
      "--prefix . sfs2x-api@1.8.6' >'" + dir + "/npm.log' 2>&1";
  // A zero exit status is not enough: the package directory must be there too. The reason then
  // quotes up to 300 bytes of npm's log.
  if (std::system(cmd.c_str()) != 0 || !fs::exists(kInstallDir / "node_modules" / "sfs2x-api")) {
    base::Result<std::string> log = base::ReadFile(kInstallDir / "npm.log");
    return "npm could not install sfs2x-api: " + (log ? log->substr(0, 300) : std::string("no log"));
  }
  // An empty reason means that the client is ready.
  return "";
}

// Runs the check script in `mode` with `input` on its standard input; one JSON per line.
std::vector<json> RunScript(const std::string& mode, const std::string& input) {
  // The mode and the process id in the names keep test processes that run at the same time out of
  // each other's files.
  const fs::path in = kInstallDir / ("in-" + mode + "-" + std::to_string(getpid()));
  const fs::path out = kInstallDir / ("out-" + mode + "-" + std::to_string(getpid()));
  EXPECT_TRUE(base::WriteFileAtomic(in, input));
  // NODE_PATH lets the script load the client from the install directory wherever the script
  // itself lies.
  const std::string cmd = "NODE_PATH='" + (kInstallDir / "node_modules").string() + "' node '" +
                          kScript.string() + "' " + mode + " <'" + in.string() + "' >'" +
                          out.string() + "' 2>/dev/null";
  // EXPECT and not ASSERT, so the two files are still removed after a failed run.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  base::Result<std::string> text = base::ReadFile(out);
  fs::remove(in);
  fs::remove(out);
  std::vector<json> lines;
  // Output that cannot be read gives an empty list, which the callers catch by checking the number
  // of lines.
  if (!text) return lines;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    // The last line may lack its newline. Empty lines are skipped, and a line that is not JSON
    // makes parse throw.
    if (end == std::string::npos) end = text->size();
    if (end > start) lines.push_back(json::parse(text->substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

class Sfs2xCrossCheck : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = EnsureClient();
    // A skip in SetUp keeps the test body from running, so a machine without node or without
    // network reports skipped cases and not failures.
    if (!why.empty()) GTEST_SKIP() << "skipping the sfs2x-api cross-check: " << why;
  }
};

TEST_F(Sfs2xCrossCheck, ObjectsEncodedByTheClientDecode) {
  std::vector<json> cases = RunScript("encode", "");
  // Without this check an empty answer would pass, as the loop would have nothing to compare.
  ASSERT_EQ(cases.size(), 5u);
  for (const json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    base::Result<SfsObject> obj = DecodeObject(Unhex(c["hex"].get<std::string>()));
    ASSERT_TRUE(obj) << obj.error().text();
    json ours = Tree(*obj);
    // The trees are compared inside EXPECT_TRUE so that a failure prints at most 2000 characters
    // of each; EXPECT_EQ would print them whole.
    EXPECT_TRUE(ours == c["tree"]) << "ours:   " << ours.dump().substr(0, 2000)
                                   << "\nclient: " << c["tree"].dump().substr(0, 2000);
  }
}

TEST_F(Sfs2xCrossCheck, ObjectsOfOurEncoderDecodeAlikeInTheClient) {
  const std::vector<int16_t> shorts = {-32768, -1, 0, 32767};
  const std::vector<int32_t> ints = {INT32_MIN, 0, INT32_MAX};
  // The ends are plus and minus 9007199254740991, the largest integers JavaScript holds without
  // rounding.
  const std::vector<int64_t> longs = {-(int64_t(1) << 53) + 1, 0, (int64_t(1) << 53) - 1};
  const std::vector<float> floats = {0.1f, -3.5f, 1e30f};
  const std::vector<double> doubles = {0.1, -0.0, 1e-300, 1.7976931348623157e308};
  Bytes all_bytes;
  // All 256 byte values are covered, so a mix-up of signed and unsigned bytes would show from 128
  // on.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(uint8_t(i));

  ObjectBuilder march;
  march.PutLong("marchId", 99001).PutByte("state", 3).PutIntArray("heroes", ints).PutBool("rally", true);
  ArrayBuilder marches;
  for (int i = 0; i < 30; ++i) marches.AddObject(march);

  // The bodies cover single values, string lengths, typed arrays, nesting and a key put twice. For
  // the repeated "dup", with "mid" between, both its value and its place must come out alike in
  // the two decoders. The 100000 bytes of "text" exceed what a 16-bit length can hold.
  std::vector<Bytes> bodies = {
      ObjectBuilder()
          .PutNull("n")
          .PutBool("t", true)
          .PutByte("b", 255)
          .PutShort("s", -32768)
          .PutInt("i", INT32_MAX)
          .PutLong("l", (int64_t(1) << 53) - 1)
          .PutFloat("f", 0.1f)
          .PutDouble("d", -2.75)
          .Build(),
      ObjectBuilder()
          .Put("empty", "")
          // The client's decoder reads string lengths as signed and refuses more than
          // 32767 bytes (its encoder writes up to 65535, which the other test decodes).
          .Put("max", std::string(32767, 'q'))
          .Put("utf", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")
          .PutText("text", std::string(100000, 't'))
          .Build(),
      ObjectBuilder()
          .PutBoolArray("bools", {true, false})
          .PutByteArray("bytes", all_bytes)
          .PutShortArray("shorts", shorts)
          .PutIntArray("ints", ints)
          .PutLongArray("longs", longs)
          .PutFloatArray("floats", floats)
          .PutDoubleArray("doubles", doubles)
          .PutStringArray("strings", {"", "a", "\xE2\x82\xAC"})
          .PutIntArray("none", std::vector<int32_t>{})
          .Build(),
      ObjectBuilder()
          .PutInt("dup", 1)
          .Put("mid", "x")
          .PutInt("dup", 2)
          .PutArray("mixed", ArrayBuilder().AddNull().AddInt(1).AddArray(ArrayBuilder()).AddObject(ObjectBuilder()))
          .Build(),
      ObjectBuilder().Put("c", "push.march").PutObject("p", ObjectBuilder().PutLong("uid", 7).PutArray("marches", marches)).Build(),
  };
  // One body per line in hex. The answers are matched by position, so the script must print one
  // line for each body, in the same order.
  std::string input;
  for (const Bytes& b : bodies) input += Hex(b) + "\n";
  std::vector<json> trees = RunScript("decode", input);
  ASSERT_EQ(trees.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    // Checked before the tree is read, because operator[] on a non-const object would insert a
    // null for a missing key. The whole answer is printed on failure.
    ASSERT_TRUE(trees[i].contains("tree")) << trees[i].dump();
    base::Result<SfsObject> obj = DecodeObject(bodies[i]);
    ASSERT_TRUE(obj) << obj.error().text();
    json ours = Tree(*obj);
    EXPECT_TRUE(ours == trees[i]["tree"]) << "ours:   " << ours.dump().substr(0, 2000)
                                          << "\nclient: " << trees[i]["tree"].dump().substr(0, 2000);
  }
}

}  // namespace
}  // namespace ostvald::sfs
