#include "companion/account_message.h"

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

}  // namespace ostvald::companion
