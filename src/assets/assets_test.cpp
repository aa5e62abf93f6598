/*
 * Holds the hero catalogue and the picture lookups to the data built into the program. The
 * catalogue is checked by its class counts and variant pairs, the pictures by which ids and names
 * are found and which are refused.
 */
#include <gtest/gtest.h>

#include "assets/heroes.h"
#include "assets/images.h"

namespace ostvald::assets {
namespace {

TEST(HeroCatalogTest, FortyTwoHeroesInThreeClassesAndVariantsNamedAfterTheirOriginal) {
  const auto catalog = HeroCatalog();
  ASSERT_EQ(catalog.size(), 42u);
  int tank = 0, missile = 0, aircraft = 0;
  for (const auto& [id, hero] : catalog) {
    // A comparison adds 1 or 0. The expected sums 22 + 10 + 10 make 42, which leaves no room for
    // an entry of another class.
    tank += hero.hero_class == "tank";
    missile += hero.hero_class == "missile";
    aircraft += hero.hero_class == "aircraft";
  }
  EXPECT_EQ(tank, 22);
  EXPECT_EQ(missile, 10);
  EXPECT_EQ(aircraft, 10);
  for (auto [variant, original] : {std::pair{50023, 40010}, {50025, 40012}, {50026, 40006}}) {
    EXPECT_EQ(LookupHero(variant).name, LookupHero(original).name + " UR");
    EXPECT_EQ(PortraitHeroId(variant), original);
  }
  EXPECT_EQ(LookupHero(99), (Hero{99, "Hero 99", "unknown"}));
}

TEST(ImagesTest, LookupsFindOnlyFilesOfTheSet) {
  ASSERT_TRUE(HeroPortrait(50025));
  EXPECT_EQ(HeroPortrait(50025)->bytes, HeroPortrait(40012)->bytes);
  EXPECT_EQ(HeroPortrait(50025)->content_type, "image/png");
  EXPECT_FALSE(HeroPortrait(12345));
  EXPECT_TRUE(DronePicture(1));
  EXPECT_TRUE(DronePicture(6));
  EXPECT_FALSE(DronePicture(0));
  EXPECT_FALSE(DronePicture(7));

  // A dot, slash or newline fails the character check in Avatar. "player_head_26" passes that
  // check and is refused only because no such picture is embedded.
  struct Case {
    const char* icon;
    bool found;
  } cases[] = {
      {"player_head_3", true},       {"player_head_25", true},         {"player_head_observer", true},
      {"player_head_26", false},     {"player_head_", false},          {"player_head", false},
      {"player_head_1.png", false},  {"../player_head_1", false},      {"player_head_1/../td1", false},
      {"player_head_1\n", false},    {"PLAYER_HEAD_1", false},         {"", false},
      {"td1", false},                {"player_head_1_big", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Avatar(c.icon).has_value(), c.found) << c.icon;
  // Differing bytes show that the "_big" file was chosen; value() throws if the small one is
  // missing.
  EXPECT_NE(Avatar("player_head_3")->bytes, EmbeddedImage("player_head_3.png").value()) << "large variant first";
  EXPECT_FALSE(EmbeddedImage(""));
}

}  // namespace
}  // namespace ostvald::assets
