/*
 * Checks the text forms, local ranges and ordering of addresses, alone and inside an Endpoint.
 * Inputs go through ParseIpAddr, so parsing is exercised together with String, IsLocal and the
 * comparisons. The tables favour values at the edge of a rule, and each test stands alone with no
 * shared state.
 */
#include "pcap/ip_addr.h"

#include <gtest/gtest.h>

#include "pcap/packet.h"

namespace ostvald::pcap {
namespace {

TEST(IPAddr, TextForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.0.0.2", "10.0.0.2"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::", "fe80::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // equal runs: the first is compressed
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},       // the longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},          // mapped, but still IPv6
      {"[2001:DB8::A]", "2001:db8::a"},
  };
  for (const Case& c : cases) {
    auto a = ParseIpAddr(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->String(), c.want) << c.in;
  }
  EXPECT_EQ(ParseIpAddr("::ffff:1.2.3.4")->family(), IPAddr::Family::kV6);
  // The error must quote the input unchanged, even when it is empty.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "fe80::1%eth0", "host"}) {
    auto a = ParseIpAddr(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error().text(), fmt::format("invalid IP address \"{}\"", bad));
  }
}

TEST(IPAddr, LocalRanges) {
  // Several entries are the ends of a range: 172.16 and 172.31 for the /12, fe80 and febf for the
  // /10. The last one is local only through its embedded IPv4 address.
  for (const char* local : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.5", "127.0.0.1", "169.254.9.9",
                            "fc00::1", "fd12::1", "::1", "fe80::1", "febf::1", "::ffff:192.168.0.1"})
    EXPECT_TRUE(ParseIpAddr(local)->IsLocal()) << local;
  // Near misses just past a range: 172.15 and 172.32 enclose the private block, and fec0 is the
  // first prefix after febf.
  for (const char* pub : {"1.2.3.4", "172.32.0.1", "172.15.0.1", "192.169.0.1", "169.255.0.1", "2001:db8::1",
                          "fec0::1", "::2", "::ffff:8.8.8.8"})
    EXPECT_FALSE(ParseIpAddr(pub)->IsLocal()) << pub;
}

TEST(Endpoint, StringAndOrder) {
  EXPECT_EQ((Endpoint{*ParseIpAddr("10.0.0.2"), 12051}).String(), "10.0.0.2:12051");
  // The brackets keep the port's colon apart from those of the address.
  EXPECT_EQ((Endpoint{*ParseIpAddr("2001:db8::1"), 443}).String(), "[2001:db8::1]:443");
  // Same address: port decides; otherwise the family, then the address as a number.
  const Endpoint order[] = {{*ParseIpAddr("1.2.3.4"), 9},       {*ParseIpAddr("1.2.3.4"), 80},
                            {*ParseIpAddr("1.2.3.40"), 1},      {*ParseIpAddr("255.0.0.0"), 1},
                            {*ParseIpAddr("::1"), 1},           {*ParseIpAddr("::ffff:0.0.0.1"), 1},
                            {*ParseIpAddr("2001:db8::1"), 1}};
  for (size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_LT(order[i], order[i + 1]) << order[i].String() << " vs " << order[i + 1].String();
}

}  // namespace
}  // namespace ostvald::pcap
