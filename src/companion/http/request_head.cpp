/*
 * Turns the raw bytes of a request head into a RequestHead and decides from that head alone
 * whether the request may go on. ParseRequestHead cuts the bytes into lines, gives the first to
 * ParseRequestLine and the others to ParseField, and stops at the first failure. Admit then checks
 * Host, Origin, token and body framing in that order and returns either the first refusal or the
 * framing that the body reader needs. No state is kept between calls.
 */
#include "companion/http/request_head.h"

#include <openssl/crypto.h>

#include "base/ascii.h"
#include "base/text.h"
#include "companion/http/http_message.h"

namespace ostvald::companion {
namespace {

// RFC 9110 token characters.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61).
  if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Field values: visible characters, blanks, tabs and bytes above 0x7f; no other control.
bool IsFieldValue(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

base::Status ParseRequestLine(std::string_view line, RequestHead& head) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted, so a doubled blank, as in "GET  / HTTP/1.1", fails here
  // instead of giving an empty target.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return base::Fail("malformed request line");
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.version = std::string(line.substr(sp2 + 1));
  if (!IsToken(head.method)) return base::Fail("malformed method");
  if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") return base::Fail("unsupported HTTP version");
  if (!head.target.starts_with('/') || !base::AllVisibleAscii(head.target)) return base::Fail("malformed request target");
  // The target is split before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?c=1" gives path "/a?b" and query "c=1". Without a "?", q is npos and the path takes
  // the whole target.
  const size_t q = head.target.find('?');
  auto path = PercentDecode(std::string_view(head.target).substr(0, q), false);
  if (!path) return base::Fail("malformed percent escape in path");
  head.path = std::move(*path);
  if (q != std::string::npos) head.query = head.target.substr(q + 1);
  return base::Ok();
}

base::Status ParseField(std::string_view line, RequestHead& head) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return base::Fail("header line without colon");
  HeaderField f;
  f.name = std::string(line.substr(0, colon));
  // A blank before the colon, as in "Host : x", is no token character and fails the line.
  if (!IsToken(f.name)) return base::Fail("malformed header name");
  std::string_view value = line.substr(colon + 1);
  if (!IsFieldValue(value)) return base::Fail("control character in header value");
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  // Taken after the leading blanks are gone but before the trailing ones go; Authorized compares
  // this form, so a token followed by a blank does not match.
  f.raw_value = std::string(value);
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  f.value = std::string(value);
  head.headers.push_back(std::move(f));
  return base::Ok();
}

// The host of "[h]:p" and "h:p"; nothing for a value without a port or with too many colons,
// which the filter then takes whole.
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    const size_t end = hostport.find(']');
    // For "[::1]:80" the bracket closes at index 4 and the host is the three characters "::1".
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') return std::nullopt;
    const std::string_view host = hostport.substr(1, end - 1);
    if (hostport.substr(end + 2).find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return host;
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = hostport.substr(0, colon);
  // An unbracketed "::1:80" splits at its last colon and leaves "::1", whose colons make it
  // nothing.
  if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  return host;
}

bool HostAllowed(std::string_view host_value) {
  const std::string host = HostPart(host_value);
  return host == "127.0.0.1" || base::EqualFoldAscii(host, "localhost");
}

// A browser's Origin is "scheme://host[:port]" and nothing more. It names this server only
// when the scheme is http and host and port are those of the Host header.
bool SameOrigin(std::string_view origin, std::string_view host_value) {
  constexpr std::string_view kHttp = "http://";
  if (origin.size() <= kHttp.size() || !base::EqualFoldAscii(origin.substr(0, kHttp.size()), kHttp)) return false;
  const std::string_view authority = origin.substr(kHttp.size());
  if (!base::AllVisibleAscii(authority) || authority.find_first_of("/?#@\\") != std::string_view::npos) return false;
  return base::EqualFoldAscii(authority, host_value);
}

}  // namespace

// The pointers refer into `headers`, in the order received, and hold only while this head lives
// and its list is unchanged. Callers use the count to refuse repeated fields.
std::vector<const HeaderField*> RequestHead::Fields(std::string_view name) const {
  std::vector<const HeaderField*> out;
  for (const HeaderField& f : headers)
    if (base::EqualFoldAscii(f.name, name)) out.push_back(&f);
  return out;
}

base::Result<RequestHead> ParseRequestHead(std::string_view raw) {
  if (!raw.ends_with("\r\n\r\n")) return base::Fail("request head does not end with an empty line");
  RequestHead head;
  bool first = true;
  size_t pos = 0;
  for (;;) {
    const size_t lf = raw.find('\n', pos);
    // The test lf == pos comes before raw[lf - 1], which would otherwise read in front of the
    // buffer when the first byte is a line feed.
    if (lf == std::string_view::npos || lf == pos || raw[lf - 1] != '\r')
      return base::Fail("request head line does not end with CR LF");
    // Leaves out the CR: "GET / HTTP/1.1" followed by CR LF has its line feed at 15, so the line
    // is 14 characters long and the next one starts at 16.
    const std::string_view line = raw.substr(pos, lf - 1 - pos);
    pos = lf + 1;
    if (line.find('\r') != std::string_view::npos) return base::Fail("bare CR in request head");
    if (line.empty()) {
      if (first) return base::Fail("empty request line");
      break;
    }
    if (first) {
      if (auto s = ParseRequestLine(line, head); !s) return std::unexpected(s.error());
      first = false;
      continue;
    }
    if (IsBlank(line.front())) return base::Fail("folded header line");
    if (auto s = ParseField(line, head); !s) return std::unexpected(s.error());
  }
  // The loop stops at the first empty line, while the check at the top saw only the last one;
  // input with a second block after the head is caught here.
  if (pos != raw.size()) return base::Fail("bytes after the request head");
  return head;
}

// An empty configured token authorizes nothing, and a repeated token header is refused rather than
// one of its values being picked.
bool Authorized(const RequestHead& head, std::string_view token) {
  if (head.method != "POST" || token.empty()) return false;
  const auto sent = head.Fields("X-QUORVAN-Token");
  if (sent.size() != 1) return false;
  const std::string& value = sent[0]->raw_value;
  // The sizes must agree first, because CRYPTO_memcmp reads token.size() bytes from both sides;
  // its running time does not depend on where they differ.
  return value.size() == token.size() && CRYPTO_memcmp(value.data(), token.data(), token.size()) == 0;
}

std::string HostPart(std::string_view host_value) {
  auto host = SplitHost(host_value);
  return std::string(host ? *host : host_value);
}

std::expected<Admission, Refusal> Admit(const RequestHead& head, Access access, bool reads_body,
                                        const AdmissionRules& rules) {
  const auto hosts = head.Fields("Host");
  if (hosts.size() > 1) return std::unexpected(Refusal{400, "bad request"});
  if (hosts.empty() || !HostAllowed(hosts[0]->value)) return std::unexpected(Refusal{403, "loopback host required"});

  // A missing or empty Origin passes; a token route still demands its token below.
  const auto origins = head.Fields("Origin");
  if (origins.size() > 1) return std::unexpected(Refusal{403, "same-origin request required"});
  if (origins.size() == 1 && !origins[0]->value.empty() && !SameOrigin(origins[0]->value, hosts[0]->value))
    return std::unexpected(Refusal{403, "same-origin request required"});

  if (access == Access::kToken && !Authorized(head, rules.token)) return std::unexpected(Refusal{403, "forbidden"});

  Admission admission;
  const auto codings = head.Fields("Transfer-Encoding");
  const auto lengths = head.Fields("Content-Length");
  if (!codings.empty()) {
    // Only plain chunked framing, and never together with a length: a request whose end is
    // ambiguous is not read at all.
    if (codings.size() > 1 || !base::EqualFoldAscii(codings[0]->value, "chunked") || !lengths.empty() ||
        head.version != "HTTP/1.1")
      return std::unexpected(Refusal{400, "bad request"});
    // No total length is known yet, so max_body is enforced later, chunk by chunk, in
    // Connection::ReadBody.
    admission.framing = BodyFraming::kChunked;
  } else if (!lengths.empty()) {
    if (lengths.size() > 1 || !base::AllDigits(lengths[0]->value)) return std::unexpected(Refusal{400, "bad request"});
    const std::string& digits = lengths[0]->value;
    // Leading zeros do not count: "00042" has 2 significant digits and "000" has none, since npos
    // is capped at the size. Up to 18 digits fit in 64 bits, so std::stoull below cannot overflow
    // and throw.
    const size_t significant = digits.size() - std::min(digits.find_first_not_of('0'), digits.size());
    if (significant > 18) return std::unexpected(Refusal{413, "request body too large"});
    admission.length = std::stoull(digits);
    if (admission.length > rules.max_body) return std::unexpected(Refusal{413, "request body too large"});
    // A declared length of 0 leaves the framing untouched, so such a request is not treated as one
    // of length framing.
    if (admission.length > 0) admission.framing = BodyFraming::kLength;
  }

  // Judged only when the route will read a body; otherwise PreRoute leaves the body unread and
  // closes the connection after the answer.
  if (reads_body && admission.framing != BodyFraming::kNone) {
    for (const HeaderField* f : head.Fields("Content-Encoding"))
      if (!f->value.empty() && !base::EqualFoldAscii(f->value, "identity"))
        return std::unexpected(Refusal{415, "unsupported content encoding"});
    for (const HeaderField* f : head.Fields("Content-Type"))
      if (f->value.size() >= 10 && base::EqualFoldAscii(std::string_view(f->value).substr(0, 10), "multipart/"))
        return std::unexpected(Refusal{415, "unsupported content type"});
  }
  return admission;
}

}  // namespace ostvald::companion
