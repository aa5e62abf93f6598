/*
 * Checks the exact filter text, since order and repeats are part of what CaptureFilterFor
 * promises.
 */
#include "platform/network.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostvald::platform {
namespace {

TEST(CaptureFilterFor, BuiltInPortsPlusUsableExtras) {
  struct Case {
    std::vector<int> extra;
    std::string want;
  };
  // The cases cover a repeat of a built-in port, the excluded ports, values just outside 1-65535,
  // and both ends of that range given unsorted.
  const Case cases[] = {
      {{}, "tcp port 10012 or tcp port 11813 or tcp port 12051"},
      {{443, 12051, 30001}, "tcp port 10012 or tcp port 11813 or tcp port 12051 or tcp port 30001"},
      {{53, 80, 0, -1, 65536}, "tcp port 10012 or tcp port 11813 or tcp port 12051"},
      {{65535, 1, 30001, 30001},
       "tcp port 1 or tcp port 10012 or tcp port 11813 or tcp port 12051 or tcp port 30001 or tcp port 65535"},
  };
  for (const Case& c : cases) EXPECT_EQ(CaptureFilterFor(c.extra), c.want);
}

}  // namespace
}  // namespace ostvald::platform
