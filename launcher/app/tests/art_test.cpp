// The built-in pictures: their sizes and transparency, and the stand-ins for files that do not
// decode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "launcher/screen/art.hpp"

namespace qm_launcher::screen {
namespace {

std::size_t alpha_count(const thumbs::Image& image, std::uint8_t alpha) {
  std::size_t n = 0;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) n += image.rgba[i] == alpha;
  return n;
}

TEST(Art, TheBadgeIs119By128WithTransparentSurroundings) {
  const thumbs::Image badge = badge_image();
  ASSERT_EQ(badge.width, 119u);
  ASSERT_EQ(badge.height, 128u);
  ASSERT_EQ(badge.rgba.size(), 119u * 128 * 4);
  EXPECT_EQ(badge.rgba[3], 0) << "the top left corner lies outside the badge";
  EXPECT_EQ(badge.rgba[(127 * 119 + 118) * 4 + 3], 0) << "so does the bottom right";
  EXPECT_EQ(badge.rgba[(64 * 119 + 59) * 4 + 3], 255) << "the middle is solid";
  EXPECT_GT(alpha_count(badge, 0), 1000u);
  EXPECT_GT(alpha_count(badge, 255), 5000u);
}

TEST(Art, TheFeatureArtIs1104By828AndOpaque) {
  const thumbs::Image art = feature_image();
  ASSERT_EQ(art.width, 1104u);
  ASSERT_EQ(art.height, 828u);
  ASSERT_EQ(art.rgba.size(), 1104u * 828 * 4);
  EXPECT_EQ(alpha_count(art, 255), 1104u * 828);
}

TEST(Art, TheWindowIconIs64By64) {
  auto icon = thumbs::decode_png(icon_png());
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 64u);
  EXPECT_EQ(icon->height, 64u);
  EXPECT_EQ(icon->rgba[3], 0);
  EXPECT_EQ(icon->rgba[(32 * 64 + 32) * 4 + 3], 255);
}

// Log lines written while `body` runs.
std::string logged(const std::function<void()>& body) {
  std::ostringstream out;
  qm::log::Options options;
  options.colour = false;
  options.out = &out;
  qm::log::install(options);
  body();
  qm::log::install(qm::log::Options{});
  return out.str();
}

TEST(Art, AFeatureFileThatDoesNotDecodeGivesOneWarningAndABlackPixel) {
  thumbs::Image art;
  const std::string log = logged([&] { art = feature_image_from("not a PNG at all"); });
  EXPECT_EQ(art.width, 1u);
  EXPECT_EQ(art.height, 1u);
  EXPECT_EQ(art.rgba, (std::vector<std::uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" WARN qm_launcher::screen: the feature image didn't decode\n"),
            std::string::npos)
      << log;
}

TEST(Art, ABadgeFileThatDoesNotDecodeGivesATransparentPixelQuietly) {
  thumbs::Image badge;
  // A PNG cut short after its header.
  const std::string cut(badge_png().substr(0, 40));
  const std::string log = logged([&] { badge = badge_image_from(cut); });
  EXPECT_EQ(badge.width, 1u);
  EXPECT_EQ(badge.height, 1u);
  EXPECT_EQ(badge.rgba, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace qm_launcher::screen
