// Packets described one line each, so that lists of them compare with readable diffs.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "pcap/packet.h"

namespace ostvald::testsupport {

inline std::string Describe(const pcap::Packet& p) {
  return fmt::format("{} > {} seq={}{}{} [{}]", p.Src().String(), p.Dst().String(), p.seq, p.syn ? " SYN" : "",
                     p.ack ? " ACK" : "", base::AsChars(p.payload));
}

inline std::vector<std::string> Describe(const std::vector<pcap::Packet>& packets) {
  std::vector<std::string> out;
  for (const pcap::Packet& p : packets) out.push_back(Describe(p));
  return out;
}

}  // namespace ostvald::testsupport
