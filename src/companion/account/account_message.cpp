#include "companion/account/account_message.h"

#include "syncclient/http_exchange.h"

namespace ostvald::companion {
namespace {

void ReplaceAll(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[hidden]");
}

}  // namespace

std::string SafeMessage(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  for (std::string_view secret : secrets) ReplaceAll(out, secret);
  // Count characters, not bytes: continuation bytes (10xxxxxx) do not start one.
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxMessageChars - 1) {
      // Room for the ellipsis only when more than one character remains.
      size_t rest = 0;
      for (size_t j = i; j < out.size(); ++j) rest += (static_cast<unsigned char>(out[j]) & 0xC0) != 0x80;
      if (rest > 1) {
        out.resize(i);
        out += "\u2026";
      }
      break;
    }
    ++chars;
  }
  return out;
}

std::string ServiceProblem(const base::Error& error) {
  const base::Error* failed = error.Find(syncclient::kExchangeFailed);
  if (failed == nullptr) return error.text();
  std::string_view words = "QUORVAN could not be reached";
  if (failed->Is(base::ErrorKind::kCancelled)) words = "the request to QUORVAN was cancelled";
  else if (failed->Is(base::ErrorKind::kDeadlineExceeded)) words = "QUORVAN did not answer in time";
  // Wrapping only puts text in front: what stands before the exchange's own text stays.
  const std::string& text = error.text();
  std::string out = text.ends_with(failed->text()) ? text.substr(0, text.size() - failed->text().size()) : "";
  return out + std::string(words);
}

}  // namespace ostvald::companion
