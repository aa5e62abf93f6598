// Shared helpers of the pcap tests: one line per packet, so lists compare with readable diffs.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "pcap/packet.h"

namespace ostvald::pcap {

inline std::string Describe(const Packet& p) {
  return fmt::format("{} > {} seq={}{}{} [{}]", p.Src().String(), p.Dst().String(), p.seq, p.syn ? " SYN" : "",
                     p.ack ? " ACK" : "", base::AsChars(p.payload));
}

inline std::vector<std::string> Describe(const std::vector<Packet>& packets) {
  std::vector<std::string> out;
  for (const Packet& p : packets) out.push_back(Describe(p));
  return out;
}

}  // namespace ostvald::pcap
