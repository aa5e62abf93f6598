/*
 * Feeds hand-written header bytes to ParseRequestHead, Admit and HostPart directly, with no socket
 * and no server. The three table tests send each row through Judge, which frames the lines with
 * Head, parses them and hands the result to Admit, so a whole row comes down to one string to
 * compare. The last test gives raw text straight to the parser, because its cases are about the
 * line ends and spacing that Head would otherwise supply. The tests share only constant data, so
 * they can run in any order.
 */
#include "companion/http/request_head.h"

#include <gtest/gtest.h>

namespace ostvald::companion {
namespace {

// 48 characters with lower-case letters, so a row can differ from it in case alone or be one
// character shorter or longer.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Ends each line with CR LF and closes with the empty line the parser requires; with no fields,
// that empty line follows the request line directly. Fields are copied unchecked, so a row can
// carry a trailing blank or a NUL.
std::string Head(std::string_view request_line, const std::vector<std::string>& fields) {
  std::string raw = std::string(request_line) + "\r\n";
  for (const std::string& f : fields) raw += f + "\r\n";
  return raw + "\r\n";
}

// "pass" or "<status> <text>".
std::string Judge(std::string_view line, const std::vector<std::string>& fields, Access access = Access::kOpen,
                  bool reads_body = false) {
  // A parse failure gets its own prefix, so a row that wants "400 bad request" is met only when
  // the head parses and Admit is the one that refuses it.
  auto head = ParseRequestHead(Head(line, fields));
  if (!head) return "unparsed: " + head.error().text();
  // The limit is 65536 bytes, which is why the framing table tries 65536 and 65537.
  auto admitted = Admit(*head, access, reads_body, {kToken, 64 * 1024});
  if (!admitted) return std::to_string(admitted.error().status) + " " + admitted.error().text;
  return "pass";
}

TEST(RequestHead, HostAndOriginTable) {
  struct Case {
    std::vector<std::string> fields;
    std::string want;
  } cases[] = {
      {{"Host: 127.0.0.1:5000"}, "pass"},
      {{"Host: localhost:5000"}, "pass"},
      {{"Host: LocalHost:5000"}, "pass"},
      {{"Host: localhost"}, "pass"},
      {{"Host: 127.0.0.1"}, "pass"},
      {{"Host: 127.0.0.2:5000"}, "403 loopback host required"},
      {{"Host: [::1]:5000"}, "403 loopback host required"},
      {{"Host: [::1]"}, "403 loopback host required"},
      {{"Host: evil.example:5000"}, "403 loopback host required"},
      {{"Host: localhost.evil.example"}, "403 loopback host required"},
      {{"Host: 127.0.0.1.nip.io:5000"}, "403 loopback host required"},
      {{"Host: 127.0.0.1:5000:1"}, "403 loopback host required"},
      {{"Host: 2130706433:5000"}, "403 loopback host required"},
      {{}, "403 loopback host required"},
      {{"Host: 127.0.0.1:5000", "Host: evil.example"}, "400 bad request"},
      {{"Host: 127.0.0.1:5000", "Origin: http://127.0.0.1:5000"}, "pass"},
      {{"Host: 127.0.0.1:5000", "Origin: HTTP://127.0.0.1:5000"}, "pass"},
      {{"Host: localhost:5000", "Origin: http://LOCALHOST:5000"}, "pass"},
      {{"Host: 127.0.0.1:5000", "Origin:"}, "pass"},
      {{"Host: localhost:5000", "Origin: http://127.0.0.1:5000"}, "403 same-origin request required"},
      {{"Host: 127.0.0.1:5000", "Origin: http://127.0.0.1:5001"}, "403 same-origin request required"},
      {{"Host: 127.0.0.1:5000", "Origin: http://127.0.0.1"}, "403 same-origin request required"},
      {{"Host: 127.0.0.1:5000", "Origin: https://127.0.0.1:5000"}, "403 same-origin request required"},
      {{"Host: 127.0.0.1:5000", "Origin: null"}, "403 same-origin request required"},
      {{"Host: 127.0.0.1:5000", "Origin: http://evil.example"}, "403 same-origin request required"},
      {{"Host: 127.0.0.1:5000", "Origin: http://user@127.0.0.1:5000"}, "403 same-origin request required"},
      {{"Host: 127.0.0.1:5000", "Origin: http://127.0.0.1:5000/x"}, "403 same-origin request required"},
      {{"Host: 127.0.0.1:5000", "Origin: ::::"}, "403 same-origin request required"},
      {{"Host: 127.0.0.1:5000", "Origin: http://127.0.0.1:5000", "Origin: http://evil.example"},
       "403 same-origin request required"},
  };
  for (const Case& c : cases) {
    // Rows have no name, so the joined fields identify the one that failed; the row without fields
    // has an empty label.
    std::string label;
    for (const std::string& f : c.fields) label += f + " | ";
    EXPECT_EQ(Judge("GET /api/status HTTP/1.1", c.fields), c.want) << label;
  }
}

// Each row is judged as a token route. The method is compared with its case, so "post" fails,
// while the header's name has none. The row with a blank after the token shows the need for
// raw_value: the trimmed value would equal the token. Sending the right token twice is refused as
// well.
TEST(RequestHead, TokenRoutesTable) {
  const std::string host = "Host: 127.0.0.1:5000";
  const std::string good = "X-QUORVAN-Token: " + kToken;
  struct Case {
    std::string line;
    std::vector<std::string> fields;
    std::string want;
  } cases[] = {
      {"POST /api/start HTTP/1.1", {host, good}, "pass"},
      {"POST /api/start HTTP/1.1", {host, "x-quorvan-token:" + kToken}, "pass"},  // names have no case
      {"POST /api/start HTTP/1.1", {host}, "403 forbidden"},
      {"GET /api/start HTTP/1.1", {host, good}, "403 forbidden"},
      {"HEAD /api/start HTTP/1.1", {host, good}, "403 forbidden"},
      {"OPTIONS /api/start HTTP/1.1", {host, good}, "403 forbidden"},
      {"post /api/start HTTP/1.1", {host, good}, "403 forbidden"},
      {"POST /api/start HTTP/1.1", {host, "X-QUORVAN-Token: " + kToken.substr(1)}, "403 forbidden"},
      {"POST /api/start HTTP/1.1", {host, "X-QUORVAN-Token: " + kToken + "0"}, "403 forbidden"},
      {"POST /api/start HTTP/1.1", {host, "X-QUORVAN-Token: " + kToken + " "}, "403 forbidden"},
      {"POST /api/start HTTP/1.1", {host, "X-QUORVAN-Token: 0123456789ABCDEF0123456789abcdef0123456789abcdef"},
       "403 forbidden"},
      {"POST /api/start HTTP/1.1", {host, "X-QUORVAN-Token: %30123456789abcdef0123456789abcdef0123456789abcde"},
       "403 forbidden"},
      {"POST /api/start HTTP/1.1", {host, good, good}, "403 forbidden"},
      {"POST /api/start HTTP/1.1", {host, "X-QUORVAN-Token:"}, "403 forbidden"},
      {"POST /api/start HTTP/1.1", {host, "Authorization: Bearer " + kToken}, "403 forbidden"},
      {"POST /api/start HTTP/1.1", {host, "Cookie: X-QUORVAN-Token=" + kToken}, "403 forbidden"},
      {"POST /api/start?X-QUORVAN-Token=" + kToken + " HTTP/1.1", {host}, "403 forbidden"},
      {"POST /api/start HTTP/1.1", {host, "X-QUORVAN-Token-Extra: " + kToken}, "403 forbidden"},
      // The filter comes first: a foreign host learns nothing about the token.
      {"POST /api/start HTTP/1.1", {"Host: evil.example", good}, "403 loopback host required"},
  };
  for (const Case& c : cases) {
    std::string label = c.line;
    for (const std::string& f : c.fields) label += " | " + f;
    // No row declares a body and reads_body stays false, so a refusal here can come only from the
    // host, the method or the token.
    EXPECT_EQ(Judge(c.line, c.fields, Access::kToken), c.want) << label;
  }
  // A NUL inside the value cuts nothing short: the head is refused whole.
  EXPECT_FALSE(ParseRequestHead(Head("POST /api/start HTTP/1.1", {host, "X-QUORVAN-Token: " + kToken +
                                                                          std::string("\0x", 2)})));
}

// The route is open, so no token is needed, and reads_body switches only the 415 checks: the same
// gzip body is refused with it and passes without it. The size limit holds either way. A length
// too big for 64 bits is answered as too large, not as malformed, and two equal lengths are still
// refused.
TEST(RequestHead, BodyFramingTable) {
  const std::string host = "Host: 127.0.0.1:5000";
  struct Case {
    std::vector<std::string> fields;
    bool reads_body;
    std::string want;
  } cases[] = {
      {{host, "Content-Length: 0"}, true, "pass"},
      {{host, "Content-Length: 65536"}, true, "pass"},
      {{host, "Content-Length: 65537"}, true, "413 request body too large"},
      {{host, "Content-Length: 65537"}, false, "413 request body too large"},
      {{host, "Content-Length: 99999999999999999999999"}, true, "413 request body too large"},
      {{host, "Content-Length: -1"}, true, "400 bad request"},
      {{host, "Content-Length: 1e3"}, true, "400 bad request"},
      {{host, "Content-Length: 5", "Content-Length: 5"}, true, "400 bad request"},
      {{host, "Transfer-Encoding: chunked"}, true, "pass"},
      {{host, "Transfer-Encoding: Chunked"}, true, "pass"},
      {{host, "Transfer-Encoding: gzip, chunked"}, true, "400 bad request"},
      {{host, "Transfer-Encoding: chunked", "Content-Length: 5"}, true, "400 bad request"},
      {{host, "Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, true, "400 bad request"},
      {{host, "Content-Length: 5", "Content-Encoding: gzip"}, true, "415 unsupported content encoding"},
      {{host, "Content-Length: 5", "Content-Encoding: gzip"}, false, "pass"},
      {{host, "Content-Length: 5", "Content-Type: multipart/form-data; boundary=x"}, true,
       "415 unsupported content type"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& f : c.fields) label += f + " | ";
    EXPECT_EQ(Judge("POST /api/guide HTTP/1.1", c.fields, Access::kOpen, c.reads_body), c.want) << label;
  }
  // The parser accepts HTTP/1.0, so the assertion below places the refusal in Admit. The limit of
  // 100 plays no part, since a chunked request declares no size.
  auto head = ParseRequestHead(Head("POST /x HTTP/1.0", {host, "Transfer-Encoding: chunked"}));
  ASSERT_TRUE(head);
  EXPECT_FALSE(Admit(*head, Access::kOpen, true, {kToken, 100}));  // chunked needs HTTP/1.1
}

// Each entry goes to the parser as it stands, so it must bring its own line ends and closing empty
// line; otherwise it would be refused for that and not for the fault it shows.
TEST(RequestHead, MalformedHeadsAreRefused) {
  const char* bad[] = {
      "GET /api/status HTTP/1.1\r\nHost: localhost\n\r\n",          // bare LF
      "GET /api/status HTTP/1.1\r\nHost: local\rhost\r\n\r\n",      // bare CR
      "GET /api/status HTTP/1.1\r\nHost: localhost\r\n folded\r\n\r\n",
      "GET /api/status HTTP/1.1\r\nHost : localhost\r\n\r\n",       // blank before the colon
      "GET /api/status HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET /api/status HTTP/1.1\r\nX-A: a\x01z\r\n\r\n",
      "GET  /api/status HTTP/1.1\r\n\r\n",
      "GET /api/status HTTP/2.0\r\n\r\n",
      "GET api/status HTTP/1.1\r\n\r\n",                            // not a path
      "GET http://127.0.0.1/api/status HTTP/1.1\r\n\r\n",
      "GET /api/%zztatus HTTP/1.1\r\n\r\n",
      "GET /api/status%2 HTTP/1.1\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",              // more than one head
  };
  // The conversion from const char* stops at the first NUL, so a case with a NUL inside cannot go
  // in this array; the token test builds its own with an explicit length.
  for (const char* raw : bad) EXPECT_FALSE(ParseRequestHead(raw)) << raw;

  // The accepted counterpart: %73 becomes "s" in the path, while %41 stays as sent in the query.
  // Both blanks before "v" are dropped from value and raw_value alike, but the blank and tab at
  // the end survive in raw_value. There is no Host, which the parser leaves to Admit.
  auto head = ParseRequestHead("POST /api/%73tart?light=1&x=%41 HTTP/1.1\r\nX-Pad:  v a l \t\r\n\r\n");
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->path, "/api/start");
  EXPECT_EQ(head->query, "light=1&x=%41");
  // Must stop the test on failure, as the next lines index the first header.
  ASSERT_EQ(head->headers.size(), 1u);
  EXPECT_EQ(head->headers[0].value, "v a l");
  EXPECT_EQ(head->headers[0].raw_value, "v a l \t");

  EXPECT_EQ(HostPart("127.0.0.1:80"), "127.0.0.1");
  EXPECT_EQ(HostPart("[::1]:80"), "::1");
  EXPECT_EQ(HostPart("localhost"), "localhost");
  // Two colons without brackets give no clear port, so the text comes back whole.
  EXPECT_EQ(HostPart("a:b:c"), "a:b:c");
}

}  // namespace
}  // namespace ostvald::companion
