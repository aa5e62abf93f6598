/*
 * Turns hero ids, drone models and avatar names into file names and fetches them through
 * EmbeddedImage. The first name that exists is returned with the content type of its extension; if
 * none does, the result is empty.
 */
#include "assets/images.h"

#include <string>

#include "assets/heroes.h"

namespace ostvald::assets {
namespace {

constexpr std::string_view kPng = "image/png";

}  // namespace

std::optional<Image> HeroPortrait(int64_t id) {
  // For 50025 the stem is "40012", so "40012.webp" is tried and then "40012.png".
  const std::string stem = std::to_string(PortraitHeroId(id));
  if (auto bytes = EmbeddedImage(stem + ".webp")) return Image{*bytes, "image/webp"};
  if (auto bytes = EmbeddedImage(stem + ".png")) return Image{*bytes, kPng};
  return std::nullopt;
}

std::optional<Image> DronePicture(int64_t model) {
  if (model < 1 || model > 6) return std::nullopt;
  // The drone pictures made here are PNG files; the content type says what the bytes are.
  if (auto bytes = EmbeddedImage("td" + std::to_string(model) + ".png")) return Image{*bytes, kPng};
  return std::nullopt;
}

// The prefix alone is refused. As dots and slashes fail too, an accepted name cannot bring its own
// extension or directory.
bool IsAvatarName(std::string_view icon) {
  constexpr std::string_view kPrefix = "player_head_";
  if (!icon.starts_with(kPrefix) || icon.size() == kPrefix.size()) return false;
  for (char c : icon.substr(kPrefix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<Image> Avatar(std::string_view icon) {
  if (!IsAvatarName(icon)) return std::nullopt;
  // "player_head_3" tries "player_head_3_big.png" before "player_head_3.png".
  if (auto bytes = EmbeddedImage(std::string(icon) + "_big.png")) return Image{*bytes, kPng};
  if (auto bytes = EmbeddedImage(std::string(icon) + ".png")) return Image{*bytes, kPng};
  return std::nullopt;
}

}  // namespace ostvald::assets
