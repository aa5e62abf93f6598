// The companion's own view of one HTTP exchange, independent of the server library: what a
// route handler reads and what it answers. Handlers never see a request that the filter
// refused, and they get the body only when their route reads one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostvald::companion {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;   // percent-decoded
  std::string query;  // as sent, after the "?"
  HeaderList headers;
  std::string body;
  // True once the client has closed its side of the connection (a long handler may stop).
  std::function<bool()> client_gone = [] { return false; };

  // The first value of the header (name in any case), empty when absent.
  std::string Header(std::string_view name) const;
  // The first value of the query parameter, decoded ("+" is a blank), empty when absent.
  std::string QueryValue(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  HeaderList headers;  // beside the ones the server adds to every answer
  std::string body;
  // A body of shared parts, sent one after the other without being copied: a status document
  // shares its large middle with every answer of the same cache version. Used instead of
  // `body` when not empty.
  std::vector<std::shared_ptr<const std::string>> parts;

  void SetHeader(std::string name, std::string value);
};

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// A refusal: the text and a line break as "text/plain; charset=utf-8".
void PlainText(HttpResponse& res, int status, std::string_view text);
// A JSON document (already written by the house writer) and a line break as
// "application/json".
void WriteJson(HttpResponse& res, std::string json);
// The same for a document made of parts (their concatenation is the JSON text).
void WriteJsonParts(HttpResponse& res, std::vector<std::shared_ptr<const std::string>> parts);

// "%41" and, when `plus_is_space`, "+" decoded; nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace ostvald::companion
