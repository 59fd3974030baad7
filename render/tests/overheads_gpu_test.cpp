// An overhead label drawn by a labels layer frame on the software Vulkan device: a tall, narrow
// frame of 2160 rows (s = 2, text 34 pixels) so that a letter's stem is several pixels wide.

#include "render/overheads.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"
#include "render/tests/ui_support.hpp"

namespace qm_render {
namespace {

using namespace qm_gpu;
using qm_gpu::testing::Rgba8;

constexpr std::uint32_t kWidth = 96;
constexpr std::uint32_t kHeight = 2160;
constexpr Color kClear{60 / 255.0, 90 / 255.0, 120 / 255.0, 1.0};
constexpr Rgba8 kYellow{255, 232, 96, 255};
constexpr Rgba8 kBlack{0, 0, 0, 255};

class OverheadsTest : public testing::RenderGpuTest {};

TEST_F(OverheadsTest, ALargeLabelIsYellowInsideAStemAndBlackJustOutsideIt) {
  auto made = gui::GuiLayer::for_labels(device_, queue_, TextureFormat::Rgba8Unorm);
  ASSERT_TRUE(made) << made.error().fmt();
  const OverheadLabels labels{
      .labels = {{.text = std::make_shared<const std::string>("I"), .x = 48, .y = 1000}}};
  CommandEncoder encoder = device_.create_command_encoder();
  const gui::GuiOutput out =
      overheads::run_frame(*made, device_, queue_, encoder, {kWidth, kHeight}, 1.0f, labels);
  const testing::Target target(device_, kWidth, kHeight, TextureFormat::Rgba8Unorm);
  testing::render_pass(
      device_, target, kClear, [&](RenderPassEncoder& pass) { made->paint(pass, out); },
      "overheads");
  const auto bytes = read_texture(target.texture);
  const auto pixels = qm_gpu::testing::as_rgba8(bytes);
  // The 96 × 96 pixels around the label, for a person to look at.
  testing::write_still_bytes(
      "overheads_stem", kWidth, 96,
      std::span(bytes).subspan(std::size_t{952} * kWidth * 4, std::size_t{96} * kWidth * 4));

  // Half-way up the letter (34 pixels tall, its bottom on y = 1000), the stem is a run of the
  // text's yellow, and the outline two pixels out leaves black beside it on both sides.
  const std::uint32_t row = 1000 - 17;
  std::uint32_t first = kWidth, last = 0;
  for (std::uint32_t x = 0; x < kWidth; ++x)
    if (pixels[row * kWidth + x] == kYellow) {
      first = std::min(first, x);
      last = std::max(last, x);
    }
  ASSERT_LT(first, kWidth) << "no yellow on row " << row;
  EXPECT_GE(last - first + 1, 3U);
  EXPECT_LT(first, 48U);
  EXPECT_GT(last, 46U);
  for (std::uint32_t x = first; x <= last; ++x) EXPECT_EQ(pixels[row * kWidth + x], kYellow) << x;
  EXPECT_EQ(pixels[row * kWidth + first - 2], kBlack);
  EXPECT_EQ(pixels[row * kWidth + last + 2], kBlack);
  // Far from the label the frame keeps its clear colour.
  EXPECT_EQ(pixels[row * kWidth + 2], (Rgba8{60, 90, 120, 255}));
  EXPECT_EQ(pixels[500 * kWidth + 48], (Rgba8{60, 90, 120, 255}));
}

}  // namespace
}  // namespace qm_render
