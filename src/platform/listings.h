// Readers of the text that the Windows process and connection commands print (tasklist.exe
// in CSV form, netstat -ano), the fallbacks when the system's own tables cannot be read.
// Plain text in, facts out, so that they are tested on every platform.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostvald::platform::listings {

// Whether tasklist's output says that no process matched its filter.
bool TasklistReportsNoMatch(std::string_view output);
// Whether a tasklist run counts as successful: exit status 0, 1 or 128, or a no-match report.
bool TasklistRunSucceeded(int exit_status, std::string_view output);
// Whether the output of a successful run lists the game (a line starting "Ostvald.exe" in
// double quotes, the CSV form).
bool TasklistShowsGame(std::string_view output);
// The process ids of the game's lines (the second CSV field).
std::set<uint32_t> TasklistGamePids(std::string_view output);

// Whether the address part of "host:port" (or "[v6]:port") is a loopback address.
bool IsLoopbackEndpoint(std::string_view endpoint);

// The remote ports of the established TCP connections of `pids` in the output of
// "netstat -ano -p TCP", loopback connections left out; distinct and ascending.
std::vector<uint16_t> NetstatRemotePorts(std::string_view output, const std::set<uint32_t>& pids);

// Splits at runs of white space.
std::vector<std::string_view> Fields(std::string_view line);
// Calls f for each line without its line break (a carriage return before it included).
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace ostvald::platform::listings
