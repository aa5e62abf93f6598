/*
 * Answers the picture routes from the embedded images. Each handler cuts the identifier out of the
 * path with Stem, looks the picture up and hands its bytes to Picture, or answers 404. Heroes and
 * avatars have a fallback: a hero without a portrait gets a drawn SVG, an unknown avatar gets a
 * default one. The favicon is the exception, being assembled once from a PNG and then reused.
 */
#include "companion/views/images.h"

#include <charconv>

#include <fmt/format.h>

#include "assets/images.h"

namespace ostvald::companion {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

// The part of the path between the prefix and the suffix; the suffix may be absent.
std::string_view Stem(std::string_view path, std::string_view prefix, std::string_view suffix) {
  // Both ends are cut independently, so "/hero/40012" and "/hero/40012.svg" give the same stem,
  // and "/hero/.svg" gives an empty one. The result points into the path and must not outlive it.
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
  return path;
}

void Picture(HttpResponse& res, std::string_view bytes, std::string_view content_type) {
  res.status = 200;
  res.content_type = std::string(content_type);
  res.body = std::string(bytes);
  res.SetHeader("Cache-Control", "public, max-age=86400");
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Up to two upper-cased first letters of the name's blank-separated words (whole UTF-8
// characters; only ASCII letters change case).
std::string Initials(std::string_view name) {
  std::string out;
  int taken = 0;
  bool word_start = true;
  for (size_t i = 0; i < name.size() && taken < 2; ++i) {
    const char c = name[i];
    if (c == ' ' || c == '\t') {
      word_start = true;
      continue;
    }
    // This also skips the continuation bytes of a multi-byte first letter, since word_start is
    // already false when they come up.
    if (!word_start) continue;
    word_start = false;
    size_t len = 1;
    const auto u = static_cast<unsigned char>(c);
    // The lead byte tells the length of the UTF-8 character. If the name ends inside one, substr
    // returns just the bytes that are there.
    if (u >= 0xF0) len = 4;
    else if (u >= 0xE0) len = 3;
    else if (u >= 0xC0) len = 2;
    std::string letter(name.substr(i, len));
    if (letter.size() == 1 && c >= 'a' && c <= 'z') letter[0] = char(c - 'a' + 'A');
    out += letter;
    ++taken;
  }
  return out;
}

std::string_view ClassColour(std::string_view hero_class) {
  if (hero_class == "tank") return "#d8a520";
  if (hero_class == "missile") return "#925ce6";
  if (hero_class == "aircraft") return "#2f9fd3";
  return "#657082";
}

}  // namespace

std::optional<int64_t> ParseDecimalId(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // from_chars accepts a leading minus but no plus, so the plus is removed by hand; without this
    // check "+-1" would then be read as -1.
    if (digits.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so "12a"
  // would give 12 without the comparison of end. Overflow is reported through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The initials are taken from the raw name and escaped afterwards; the other way round, "<x" would
// yield the "&" of its entity. The colour needs no escaping, as ClassColour returns one of four
// constants.
std::string HeroPlaceholderSvg(const assets::Hero& hero) {
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"160\" height=\"160\" viewBox=\"0 0 160 160\">"
      "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
      "<stop offset=\"0\" stop-color=\"{}\"/><stop offset=\"1\" stop-color=\"#151b28\"/></linearGradient></defs>"
      "<rect width=\"160\" height=\"160\" rx=\"18\" fill=\"url(#g)\"/>"
      "<circle cx=\"80\" cy=\"62\" r=\"31\" fill=\"#fff\" opacity=\"0.16\"/>"
      "<path d=\"M34 132c4-26 22-40 46-40s42 14 46 40\" fill=\"#fff\" opacity=\"0.14\"/>"
      "<text x=\"80\" y=\"75\" text-anchor=\"middle\" fill=\"#fff\" font-family=\"Segoe UI\" font-size=\"31\" "
      "font-weight=\"700\">{}</text>"
      "<text x=\"80\" y=\"139\" text-anchor=\"middle\" fill=\"#fff\" font-family=\"Segoe UI\" font-size=\"14\">{}</text>"
      "</svg>",
      ClassColour(hero.hero_class), HtmlEscape(Initials(hero.name)), HtmlEscape(hero.name));
}

void HeroImage(const HttpRequest& req, HttpResponse& res) {
  const auto id = ParseDecimalId(Stem(req.path, "/hero/", ".svg"));
  if (!id) {
    PlainText(res, 404, kNotFound);
    return;
  }
  if (auto portrait = assets::HeroPortrait(*id)) {
    Picture(res, portrait->bytes, portrait->content_type);
    return;
  }
  // Any well-formed number ends in a picture, even a negative one; only a stem that is not a
  // number gets the 404.
  const std::string svg = HeroPlaceholderSvg(assets::LookupHero(*id));
  Picture(res, svg, "image/svg+xml");
}

void DroneImage(const HttpRequest& req, HttpResponse& res) {
  const auto model = ParseDecimalId(Stem(req.path, "/drone/", ".jpg"));
  const auto picture = model ? assets::DronePicture(*model) : std::nullopt;
  if (!picture) {
    PlainText(res, 404, kNotFound);
    return;
  }
  Picture(res, picture->bytes, picture->content_type);
}

void AvatarImage(const HttpRequest& req, HttpResponse& res) {
  auto picture = assets::Avatar(Stem(req.path, "/avatar/", ".png"));
  if (!picture) picture = assets::Avatar("player_head_1");
  // Reached with no picture only when the default avatar itself is not embedded.
  if (!picture) {
    PlainText(res, 404, kNotFound);
    return;
  }
  Picture(res, picture->bytes, picture->content_type);
}

std::string FaviconIco() {
  const auto png = assets::EmbeddedImage("favicon.png");
  if (!png) return "";
  const auto le16 = [](std::string& out, uint16_t v) { out += char(v & 0xFF); out += char(v >> 8); };
  // The low half goes first, so 22 is written as the bytes 16 00 00 00 in hexadecimal.
  const auto le32 = [&](std::string& out, uint32_t v) { le16(out, uint16_t(v & 0xFFFF)); le16(out, uint16_t(v >> 16)); };
  std::string ico;
  le16(ico, 0);  // reserved
  le16(ico, 1);  // an icon
  le16(ico, 1);  // one picture
  ico += char(32);  // width
  ico += char(32);  // height
  ico += char(0);   // no palette
  ico += char(0);   // reserved
  le16(ico, 1);     // colour planes
  le16(ico, 32);    // bits per pixel
  le32(ico, uint32_t(png->size()));
  le32(ico, 6 + 16);  // the picture follows the header and its one entry
  ico += *png;
  return ico;
}

void FaviconImage(const HttpRequest&, HttpResponse& res) {
  // Built on the first request; initialisation of a local static is thread-safe, so concurrent
  // requests share one copy. An empty result is kept as well.
  static const std::string ico = FaviconIco();
  if (ico.empty()) {
    PlainText(res, 404, kNotFound);
    return;
  }
  Picture(res, ico, "image/x-icon");
}

}  // namespace ostvald::companion
