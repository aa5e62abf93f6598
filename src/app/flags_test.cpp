/*
 * Runs FlagSet on a small command line with two string flags and one boolean. ParseCapture feeds
 * two tables, one of accepted argument lists with the values they must leave and one of refused
 * lists with the exact error text. A last test compares the whole usage text, so a change of order
 * or spacing fails here.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace ostvald::app {
namespace {

// What one parse left behind, copied out so that it can be compared after the set is gone.
struct Parsed {
  std::string in, out;
  bool keep_raw;
  std::vector<std::string> rest;
};

// Builds a new set for each call, so no case sees values from an earlier one. Parse writes through
// the references taken before it, and these are read only while `f` lives.
base::Result<Parsed> ParseCapture(std::vector<std::string> args) {
  FlagSet f("capture");
  auto& in = f.String("in", "", "input");
  auto& out = f.String("out", "data/x", "output");
  auto& keep = f.Bool("keep-raw", false, "keep");
  if (auto s = f.Parse(args); !s) return std::unexpected(s.error());
  return Parsed{in, out, keep, f.Rest()};
}

// A string flag takes the next argument even when that begins with a dash, as in "-in" "-x". "--"
// ends the flags and is dropped, while a lone "-" ends them and stays in the rest.
TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Parsed want;
  } cases[] = {
      {{}, {"", "data/x", false, {}}},
      {{"-in", "a.pcap"}, {"a.pcap", "data/x", false, {}}},
      {{"-in=a.pcap", "--out=o"}, {"a.pcap", "o", false, {}}},
      {{"-out="}, {"", "", false, {}}},
      {{"-keep-raw"}, {"", "data/x", true, {}}},
      {{"-keep-raw=false"}, {"", "data/x", false, {}}},
      {{"-keep-raw=T", "-in", "-x"}, {"-x", "data/x", true, {}}},
      // Parsing stops at the first non-flag argument; the rest is ignored by callers.
      {{"-in", "x.pcap", "extra", "-out", "y"}, {"x.pcap", "data/x", false, {"extra", "-out", "y"}}},
      {{"--", "-in"}, {"", "data/x", false, {"-in"}}},
      {{"-", "-in", "z"}, {"", "data/x", false, {"-", "-in", "z"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseCapture(c.args);
    // ASSERT leaves the test at a failed parse, because the lines below may not read a value from
    // an error result.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->in, c.want.in);
    EXPECT_EQ(got->out, c.want.out);
    EXPECT_EQ(got->keep_raw, c.want.keep_raw);
    EXPECT_EQ(got->rest, c.want.rest);
  }
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-in"}, "flag needs an argument: -in"},
      {{"-keep-raw=maybe"}, "invalid boolean value \"maybe\" for -keep-raw: parse error"},
      {{"---in"}, "bad flag syntax: ---in"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    auto got = ParseCapture(c.args);
    ASSERT_FALSE(got) << c.args[0];
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// The flags are defined out of order and expected sorted by name. A false boolean and an empty
// string show no default.
TEST(FlagSet, UsageListsFlagsWithHelpAndDefaults) {
  FlagSet f("capture");
  f.String("out", "data/x", "where to write");
  f.Bool("keep-raw", false, "keep it");
  f.String("uid", "", "allowed");
  EXPECT_EQ(f.Usage(),
            "Usage of capture:\n"
            "  -keep-raw\n    \tkeep it\n"
            "  -out string\n    \twhere to write (default \"data/x\")\n"
            "  -uid string\n    \tallowed\n");
}

}  // namespace
}  // namespace ostvald::app
