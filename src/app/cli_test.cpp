/*
 * Checks the entry point by its exit codes and its text on both streams. Most tests call RunMain
 * in this process with string streams; the last one starts the built binary through the shell and
 * is compiled only when its path is defined. Expected messages are spelled out, so a changed
 * wording has to be changed here too.
 */
#include "app/cli.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

namespace ostvald::app {
namespace {

struct CliRun {
  int code;
  std::string out, err;
};

CliRun RunArgs(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = RunMain(args, out, err);
  return {code, out.str(), err.str()};
}

// Repeats the usage text of cli.cpp, which keeps its copy in an unnamed namespace, plus the
// newline that RunMain adds.
const std::string kUsageLine =
    "usage: ostvald-observer <ui|status|selftest|replay|capture|import-jsonl> [options]\n";

TEST(Cli, UnknownSubCommandsPrintUsageAndExitTwo) {
  // Names match by exact case, and the empty string is an argument like any other: it reaches the
  // lookup rather than starting the companion.
  for (const char* arg : {"UI", "help", "-h", "Replay", ""}) {
    CliRun r = RunArgs({arg});
    EXPECT_EQ(r.code, 2) << arg;
    EXPECT_EQ(r.err, kUsageLine) << arg;
    EXPECT_EQ(r.out, "");
  }
}

#ifndef _WIN32  // setenv, and the system's "not a directory" text
TEST(Cli, NoArgumentAndUiDifferOnlyInPrefix) {
  // A data root below a plain file cannot be made, so both starts fail the same way.
  const std::string blocker = ::testing::TempDir() + "ostvald-cli-not-a-folder";
  std::FILE* f = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ::setenv("QUORVAN_DATA_DIR", (blocker + "/data").c_str(), 1);
  CliRun bare = RunArgs({});
  CliRun ui = RunArgs({"ui"});
  EXPECT_EQ(bare.code, 1);
  EXPECT_EQ(ui.code, 1);
  // Assertions, because the substr calls below need the prefixes to be there: 19 characters for
  // the first and 18 for the second, which leaves the bare error text to compare.
  ASSERT_TRUE(bare.err.starts_with("QUORVAN Companion: ")) << bare.err;
  ASSERT_TRUE(ui.err.starts_with("ostvald-observer: ")) << ui.err;
  EXPECT_EQ(bare.err.substr(19), ui.err.substr(18));
  EXPECT_NE(bare.err.find("not a directory"), std::string::npos) << bare.err;
  ::unsetenv("QUORVAN_DATA_DIR");
  std::remove(blocker.c_str());
}
#endif

TEST(Cli, ReplayRequiresInAndIgnoresTrailingWords) {
  CliRun missing = RunArgs({"replay"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "ostvald-observer: -in is required\n");
  // Trailing words after the flags neither fail parsing nor reach the sub-command.
  CliRun extra = RunArgs({"replay", "-in", "x.pcap", "extra", "words"});
  // The exit code is left unchecked, since x.pcap need not exist; what matters is that neither of
  // these two messages appears.
  EXPECT_EQ(extra.err.find("flag"), std::string::npos) << extra.err;
  EXPECT_EQ(extra.err.find("-in is required"), std::string::npos) << extra.err;
}

TEST(Cli, FlagErrorsPrintErrorSummaryAndPrefixedLine) {
  CliRun bad = RunArgs({"import-jsonl", "-bogus"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of import-jsonl:\n")) << bad.err;
  EXPECT_NE(bad.err.find("  -data-dir string\n    \tlocal companion data directory (default \"data\")\n"),
            std::string::npos);
  EXPECT_TRUE(bad.err.ends_with("ostvald-observer: flag provided but not defined: -bogus\n"));

  CliRun help = RunArgs({"capture", "-help"});
  EXPECT_EQ(help.code, 1);
  EXPECT_TRUE(help.err.starts_with("Usage of capture:\n")) << help.err;
  EXPECT_NE(help.err.find("  -keep-raw\n    \tkeep raw PCAP locally (SENSITIVE; development only)\n"),
            std::string::npos);
  EXPECT_TRUE(help.err.ends_with("ostvald-observer: flag: help requested\n"));
}

#ifdef OSTVALD_BINARY
TEST(Cli, ProgramExitStatuses) {
  struct Case {
    const char* args;
    int code;
  } cases[] = {{"UI", 2}, {"replay", 1}, {"replay -nope", 1}};
  for (const auto& c : cases) {
    std::string cmd = std::string(OSTVALD_BINARY) + " " + c.args + " 2>/dev/null";
    int status = std::system(cmd.c_str());
    // std::system returns a wait status, so the exit code can be read only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args;
  }
}
#endif

}  // namespace
}  // namespace ostvald::app
