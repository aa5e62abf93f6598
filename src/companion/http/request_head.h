// A strict reader of an HTTP/1.x request head (request line and header lines, exactly as
// received) and the checks every request passes before a byte of its body is read: the
// loopback Host, the same-origin Origin, the session token of token routes, and the body's
// framing and size. Decisions are made on these raw bytes, never on a library's decoded
// copy, so that no spelling of a header can mean one thing here and another there.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostvald::companion {

struct HeaderField {
  std::string name;
  std::string value;      // without the white space around it
  std::string raw_value;  // from the first byte after the white space that follows ":" to
                          // the end of the line: nothing trimmed at its end
};

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::string path;     // the target before "?", percent-decoded
  std::string query;    // after the first "?", as sent
  std::vector<HeaderField> headers;

  // Every field with the name (in any case), in order.
  std::vector<const HeaderField*> Fields(std::string_view name) const;
};

// `raw` is the request line, the header lines and the empty line, each ending in CR LF.
// Refused: bare CR or LF, control characters (tab aside in values), folded lines, header
// names with white space or other non-token characters, targets that are not a path, and
// malformed percent escapes in the path.
base::Result<RequestHead> ParseRequestHead(std::string_view raw);

// The Host value's host part ("127.0.0.1:5000" → "127.0.0.1", "[::1]:80" → "::1"); the whole
// value when it does not split into host and port.
std::string HostPart(std::string_view host_value);

// True only for a POST whose one X-QUORVAN-Token header is exactly `token`: same length, same
// bytes, compared in constant time; nothing trimmed at its end, no case folded, and no other
// place (query, cookie, body, Authorization) counts.
bool Authorized(const RequestHead& head, std::string_view token);

struct Refusal {
  int status;
  std::string text;
};

enum class Access {
  kOpen,   // any method, no token
  kToken,  // POST with the session token only
};

enum class BodyFraming { kNone, kLength, kChunked };

struct Admission {
  BodyFraming framing = BodyFraming::kNone;
  uint64_t length = 0;  // for kLength
};

struct AdmissionRules {
  std::string_view token;  // the session token
  size_t max_body;         // larger bodies are refused with 413
};

// The checks in their order: the Host must be 127.0.0.1 or localhost (403 "loopback host
// required"); an Origin, when sent, must be this very origin (403 "same-origin request
// required"); a token route needs POST and the exact token in X-QUORVAN-Token (403
// "forbidden"); then the body's framing must be unambiguous (400 "bad request") and its
// declared size within the limit (413 "request body too large"). `reads_body` adds the
// checks of routes whose handler reads the body (no content coding, no multipart: 415).
std::expected<Admission, Refusal> Admit(const RequestHead& head, Access access, bool reads_body,
                                        const AdmissionRules& rules);

}  // namespace ostvald::companion
