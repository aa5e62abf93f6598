// The pictures compiled into the program: hero portraits, drone pictures and player
// avatars, made for this project by tools/make_assets.py and kept under src/assets/images.
// Lookups take a file name and never build a path: anything outside the set is not found.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostvald::assets {

struct Image {
  std::string_view bytes;
  std::string_view content_type;
};

// The portrait of a hero (a variant shows its original's), if one ships.
std::optional<Image> HeroPortrait(int64_t id);
// The picture of drone model 1 to 6.
std::optional<Image> DronePicture(int64_t model);
// An avatar by icon name: only "player_head_" followed by letters, digits and "_" is looked
// up, first in its large variant.
std::optional<Image> Avatar(std::string_view icon);
// Whether `icon` is "player_head_" followed by one or more of [A-Za-z0-9_].
bool IsAvatarName(std::string_view icon);

// The embedded file of that exact name ("player_head_3.png"), if any.
std::optional<std::string_view> EmbeddedImage(std::string_view file_name);

}  // namespace ostvald::assets
