// An IP address as it appears in a packet header: IPv4 stays IPv4 (never mapped into
// IPv6), IPv6 keeps its 16 bytes, and the empty address means "no address".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostvald::pcap {

class IPAddr {
 public:
  enum class Family : uint8_t { kNone = 0, kV4 = 4, kV6 = 6 };

  constexpr IPAddr() = default;
  static IPAddr V4(const uint8_t* bytes4) {
    IPAddr a;
    a.family_ = Family::kV4;
    std::memcpy(a.bytes_.data(), bytes4, 4);
    return a;
  }
  static IPAddr V6(const uint8_t* bytes16) {
    IPAddr a;
    a.family_ = Family::kV6;
    std::memcpy(a.bytes_.data(), bytes16, 16);
    return a;
  }
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    return V4(bytes);
  }

  Family family() const { return family_; }
  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // 4 bytes for IPv4, 16 for IPv6, 0 for the empty address.
  size_t size() const { return Is4() ? 4 : Is6() ? 16 : 0; }
  const uint8_t* data() const { return bytes_.data(); }

  // Dotted quad for IPv4; the usual compressed form for IPv6 (2001:db8::1, ::ffff:1.2.3.4);
  // "invalid IP" for the empty address.
  std::string String() const;

  // Private (10/8, 172.16/12, 192.168/16, fc00::/7), loopback (127/8, ::1) or link-local
  // unicast (169.254/16, fe80::/10). An IPv4 address mapped into IPv6 counts as its IPv4 self.
  bool IsLocal() const;

  // Empty before IPv4 before IPv6; within a family by bytes as a big-endian number.
  std::strong_ordering operator<=>(const IPAddr& o) const {
    if (family_ != o.family_) return uint8_t(family_) <=> uint8_t(o.family_);
    const int c = std::memcmp(bytes_.data(), o.bytes_.data(), 16);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  bool operator==(const IPAddr& o) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};  // unused bytes stay zero, so comparing all 16 is exact
  Family family_ = Family::kNone;
};

// Reads "1.2.3.4" or an IPv6 text form ("2001:db8::1", optionally in brackets). A zone
// ("fe80::1%eth0") is refused: packets carry no zones.
base::Result<IPAddr> ParseIpAddr(std::string_view text);

}  // namespace ostvald::pcap
