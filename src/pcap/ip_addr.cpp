/*
 * Converts addresses between text and the bytes IPAddr holds, and decides which ones are local.
 * ParseIpAddr picks the family from the text and builds the value through V4 or V6; String and
 * IsLocal branch on that family. A mapped IPv4 address stays IPv6, so both methods check for the
 * mapping separately and then work on its last four bytes.
 */
#include "pcap/ip_addr.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <fmt/format.h>

namespace ostvald::pcap {

namespace {

bool IsV4Mapped(const uint8_t* b) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kPrefix, 12) == 0;
}

bool IsLocalV4(const uint8_t* b) {
  // The mask keeps the top four bits of the second byte: 31 & 0xf0 is 16, so 172.31 matches, while
  // 172.32 gives 32 and does not.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         b[0] == 127 || (b[0] == 169 && b[1] == 254);
}

}  // namespace

std::string IPAddr::String() const {
  const uint8_t* b = bytes_.data();
  if (Is4()) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  if (!Is6()) return "invalid IP";
  if (IsV4Mapped(b)) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::"; the first one wins a tie.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Because best_len starts at 1 and the comparison is strict, a single zero group is never
    // taken and an equal later run cannot replace the first.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i steps over the run's last group.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

bool IPAddr::IsLocal() const {
  const uint8_t* b = bytes_.data();
  if (Is4()) return IsLocalV4(b);
  if (!Is6()) return false;
  if (IsV4Mapped(b)) return IsLocalV4(b + 12);
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||
         std::memcmp(b, kLoopback, 16) == 0;
}

base::Result<IPAddr> ParseIpAddr(std::string_view text) {
  // inet_pton reads up to a terminating NUL, which a string_view does not guarantee.
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IPAddr::V4(buf);
  } else if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return IPAddr::V6(buf);
  }
  return base::Failf("invalid IP address \"{}\"", text);
}

}  // namespace ostvald::pcap
