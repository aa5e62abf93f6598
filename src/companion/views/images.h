// The image routes: hero portraits (or a generated placeholder), drone pictures and player
// avatars. They read only the pictures compiled into the program, never the store or a
// file, and parse the request path without exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "assets/heroes.h"
#include "companion/http/http_message.h"

namespace ostvald::companion {

// A signed decimal 64-bit number that fills the whole text; nothing on any other text or
// on overflow.
std::optional<int64_t> ParseDecimalId(std::string_view text);
// The 160 x 160 SVG shown for a hero without a portrait.
std::string HeroPlaceholderSvg(const assets::Hero& hero);

// "/hero/<id>.svg", "/drone/<model>.jpg", "/avatar/<icon>.png", any method.
void HeroImage(const HttpRequest& req, HttpResponse& res);
void DroneImage(const HttpRequest& req, HttpResponse& res);
void AvatarImage(const HttpRequest& req, HttpResponse& res);
// "/favicon.ico": the companion's own icon, the 32 x 32 PNG of the embedded pictures in an
// icon file (an icon file may carry a PNG).
void FaviconImage(const HttpRequest& req, HttpResponse& res);
std::string FaviconIco();

}  // namespace ostvald::companion
