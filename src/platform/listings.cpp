/*
 * Turns the printed output of tasklist and netstat into facts about the game; running the commands
 * is left to the caller. The tasklist readers keep the lines that start with the quoted image
 * name, and the process ids found there are the kind of set NetstatRemotePorts takes to pick out
 * connections. Nothing is kept between calls, and a line that does not have the expected shape is
 * skipped rather than reported as an error.
 */
#include "platform/listings.h"

#include <cctype>
#include <charconv>
#include <string>

#include "base/text.h"
#include "platform/process.h"

namespace ostvald::platform::listings {
namespace {

// The quoted image name a tasklist CSV line of the game starts with.
std::string QuotedGameImage() { return "\"" + std::string(kGameImage) + "\""; }

// The whole text must be a number that fits T: "", "42x" and, for a uint16_t, "65536" all fail.
// After a failure `out` may already hold a partial value, so use it only on true.
template <typename T>
bool ParseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing blanks leave start at the end of the line; without this test they would add an
    // empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool TasklistReportsNoMatch(std::string_view output) {
  const std::string text = base::LowerAscii(output);
  return text.find("no tasks are running") != std::string::npos ||
         text.find("no tasks running") != std::string::npos || text.find("info: no tasks") != std::string::npos;
}

bool TasklistRunSucceeded(int exit_status, std::string_view output) {
  return exit_status == 0 || exit_status == 1 || exit_status == 128 || TasklistReportsNoMatch(output);
}

bool TasklistShowsGame(std::string_view output) {
  const std::string quoted = QuotedGameImage();
  bool found = false;
  ForEachLine(output, [&](std::string_view line) {
    if (base::TrimSpace(line).starts_with(quoted)) found = true;
  });
  return found;
}

std::set<uint32_t> TasklistGamePids(std::string_view output) {
  const std::string quoted = QuotedGameImage();
  std::set<uint32_t> pids;
  ForEachLine(output, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (!line.starts_with(quoted)) return;
    const size_t first = line.find(',');
    if (first == std::string_view::npos) return;
    std::string_view field = line.substr(first + 1);
    // From "Ostvald.exe","4242","Console" this leaves "4242" still in its quotes, which the loops
    // below strip. With no second comma, find gives npos and the rest of the line is kept.
    field = field.substr(0, field.find(','));
    while (!field.empty() && (field.front() == '"' || field.front() == ' ')) field.remove_prefix(1);
    while (!field.empty() && (field.back() == '"' || field.back() == ' ')) field.remove_suffix(1);
    uint32_t pid = 0;
    if (ParseDecimal(field, pid)) pids.insert(pid);
  });
  return pids;
}

bool IsLoopbackEndpoint(std::string_view endpoint) {
  std::string_view host;
  if (endpoint.starts_with('[')) {
    const size_t close = endpoint.find(']');
    if (close == std::string_view::npos) return false;
    host = endpoint.substr(1, close - 1);
  } else {
    // The last colon splits off the port, so an unbracketed "::1:80" still yields the host "::1".
    const size_t colon = endpoint.rfind(':');
    host = colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "::1" || host == "0:0:0:0:0:0:0:1";
}

std::vector<uint16_t> NetstatRemotePorts(std::string_view output, const std::set<uint32_t>& pids) {
  std::set<uint16_t> ports;
  ForEachLine(output, [&](std::string_view line) {
    const std::vector<std::string_view> f = Fields(line);
    // The fields are protocol, local address, remote address, state and process id. The column
    // titles fail the test on "TCP", and UDP lines have no state.
    if (f.size() < 5 || f[0] != "TCP" || f[3] != "ESTABLISHED") return;
    uint32_t pid = 0;
    if (!ParseDecimal(f.back(), pid) || !pids.contains(pid)) return;
    if (IsLoopbackEndpoint(f[1]) || IsLoopbackEndpoint(f[2])) return;
    const size_t colon = f[2].rfind(':');
    if (colon == std::string_view::npos) return;
    uint16_t port = 0;
    if (ParseDecimal(f[2].substr(colon + 1), port)) ports.insert(port);
  });
  return std::vector<uint16_t>(ports.begin(), ports.end());
}

}  // namespace ostvald::platform::listings
