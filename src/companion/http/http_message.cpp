/*
 * Decodes the query and headers of a request and fills in responses. QueryValue splits the raw
 * query first and percent-decodes each piece afterwards, so an encoded & or = stays part of its
 * key or value. The response writers set the content type and end the body with a line feed; only
 * PlainText sets the status.
 */
#include "companion/http/http_message.h"

#include "base/ascii.h"
#include "base/text.h"

namespace ostvald::companion {

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" passes
      // and gives 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = base::HexDigitValue(s[i + 1]);
      const int lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFoldAscii(k, name)) return v;
  return {};
}

std::string HttpRequest::QueryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), true);
    // A key that does not decode is skipped, and the search goes on with the next pair.
    if (!k || *k != key) continue;
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // The first matching key decides: "a=1&a=2" gives "1". A malformed value gives the same empty
    // string as a missing key.
    return v ? *v : std::string();
  }
  return {};
}

void HttpResponse::SetHeader(std::string name, std::string value) {
  // Removes every earlier header of that name, whatever its case, so one value remains.
  std::erase_if(headers, [&](const auto& h) { return base::EqualFoldAscii(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

void PlainText(HttpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.content_type = "text/plain; charset=utf-8";
  res.body = std::string(text) + "\n";
  res.SetHeader("X-Content-Type-Options", "nosniff");
}

void WriteJson(HttpResponse& res, std::string json) {
  res.content_type = "application/json";
  res.body = std::move(json);
  res.body += '\n';
}

void WriteJsonParts(HttpResponse& res, std::vector<std::shared_ptr<const std::string>> parts) {
  // One line feed shared by all responses, so the parts are passed on without copying their text.
  static const auto line_feed = std::make_shared<const std::string>("\n");
  res.content_type = "application/json";
  res.body.clear();
  res.parts = std::move(parts);
  res.parts.push_back(line_feed);
}

}  // namespace ostvald::companion
