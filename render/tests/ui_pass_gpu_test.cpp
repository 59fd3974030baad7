// The UI pass on the software Vulkan device: every quad kind against the CPU reference of the
// "ui" program, the quads buffer, batches and scissors, pictures and their slots, the view
// uniform, and the client preferences.

#include "render/ui_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"
#include "render/tests/ui_reference.hpp"
#include "render/tests/ui_support.hpp"

namespace qm_render {
namespace {

using namespace qm_gpu;
using qm_gpu::testing::Rgba8;
using qm_ui::Quad;
using qm_ui::UiDrawBatch;
using qm_ui::UiDrawList;
using qm_ui::UiFrame;
using testing::Colour;
using testing::LogCapture;
using testing::ScriptedApp;
using testing::Target;

// Side of every square render target and the view size handed to apply; the quad bounds test also
// uses 64 × 64.
constexpr std::uint32_t kSize = 64;
// Whole 8-bit steps, so that the clear colour reads back exactly: (26, 51, 77, 255).
constexpr Color kClear{26 / 255.0, 51 / 255.0, 77 / 255.0, 1.0};
// The same clear colour in the reference's double-precision Colour type: expected images start
// from it, and reference quad colours are composited over it.
const Colour kClearColour{26 / 255.0, 51 / 255.0, 77 / 255.0, 1.0};

// The mask pattern in the atlas: 16 × 16 texels at (5, 7).
constexpr std::uint32_t kMaskX = 5, kMaskY = 7, kMaskSide = 16;
// Varied 8-bit coverage for mask texel (i, j), counted from the mask's corner. The upload and the
// CPU reference both call it, so they see the same bytes. For example, (1, 1) gives 37 + 11 + (1 %
// 7) × 20 = 68, and (15, 15) gives (555 + 165 + 1 × 20) % 256 = 228.
std::uint8_t mask_texel(std::uint32_t i, std::uint32_t j) {
  return static_cast<std::uint8_t>((i * 37 + j * 11 + (i * j) % 7 * 20) % 256);
}

// The picture: 4 × 4 straight RGBA with alpha falling to the right.
constexpr std::uint32_t kImageSide = 4;
// Straight (not premultiplied) RGBA for picture texel column i, row j. Alpha is 255, 195, 135, 75
// across the four columns, and green falls from 250 to 100 down the rows.
std::array<std::uint8_t, 4> image_texel(std::uint32_t i, std::uint32_t j) {
  return {static_cast<std::uint8_t>(60 * i + 20), static_cast<std::uint8_t>(250 - 50 * j),
          static_cast<std::uint8_t>(40 + 30 * (i + j)), static_cast<std::uint8_t>(255 - 60 * i)};
}

// Lays the texels out row by row (j outer, i inner), four bytes each, giving 64 bytes for the 4 ×
// 4 picture, addressed to the caller's slot.
qm_ui::ImageUpload picture(std::uint32_t slot) {
  qm_ui::ImageUpload up{.width = kImageSide, .height = kImageSide, .slot = slot};
  for (std::uint32_t j = 0; j < kImageSide; ++j)
    for (std::uint32_t i = 0; i < kImageSide; ++i)
      for (std::uint8_t b : image_texel(i, j)) up.bytes.push_back(b);
  return up;
}

// One byte per texel, 256 bytes in all, placed so that the mask square's corner sits at (kMaskX,
// kMaskY) in the atlas.
qm_ui::AtlasUpload mask_upload() {
  qm_ui::AtlasUpload up{.x = kMaskX, .y = kMaskY, .width = kMaskSide, .height = kMaskSide};
  for (std::uint32_t j = 0; j < kMaskSide; ++j)
    for (std::uint32_t i = 0; i < kMaskSide; ++i) up.bytes.push_back(mask_texel(i, j));
  return up;
}

// CPU samplers for the reference. The atlas sampler takes atlas pixel coordinates, divides them by
// kAtlasSide to get normalised coordinates for bilinear, and keeps only channel 0 as coverage. The
// image sampler takes normalised u, v and returns the full straight-alpha colour.
testing::QuadTextures reference_textures() {
  return {.atlas =
              [](double x, double y) {
                return testing::bilinear(
                    x / UiPass::kAtlasSide, y / UiPass::kAtlasSide, UiPass::kAtlasSide,
                    UiPass::kAtlasSide, [](std::uint32_t i, std::uint32_t j) {
                      // A texel outside the uploaded mask square reads as zero coverage in the
                      // reference.
                      const bool in = i >= kMaskX && i < kMaskX + kMaskSide && j >= kMaskY &&
                                      j < kMaskY + kMaskSide;
                      // Shifts back into mask-local coordinates so that mask_texel gives the same
                      // byte that mask_upload wrote at this atlas texel.
                      const double v = in ? mask_texel(i - kMaskX, j - kMaskY) / 255.0 : 0.0;
                      return Colour{v, v, v, v};
                    })[0];
              },
          .image =
              [](double u, double v) {
                return testing::bilinear(
                    u, v, kImageSide, kImageSide, [](std::uint32_t i, std::uint32_t j) {
                      const auto t = image_texel(i, j);
                      return Colour{t[0] / 255.0, t[1] / 255.0, t[2] / 255.0, t[3] / 255.0};
                    });
              }};
}

// Quad colours are given premultiplied: (0.2, 0.5, 0.3, 0.9) becomes (0.18, 0.45, 0.27, 0.9).
qm_ui::Vec4 premultiplied(float r, float g, float b, float a) { return {r * a, g * a, b * a, a}; }

// A box with a flat fill: fill_end equals fill, so the colour is uniform whatever gradient values
// a case sets later, unless the case also changes fill_end.
Quad box(qm_ui::Vec4 rect, qm_ui::Vec4 fill) {
  Quad q;
  q.rect = rect;
  q.fill = fill;
  q.fill_end = fill;
  q.gradient = {0, 0, 1, 0};
  q.params = {qm_ui::KIND_BOX, 0, 0, 0};
  return q;
}

// A grey ring of `width` whose cyan arc starts at 1 radian and spans 2.
Quad ring_quad(qm_ui::Vec4 rect, float width) {
  Quad q;
  q.rect = rect;
  q.fill = premultiplied(0.3f, 0.3f, 0.3f, 1);
  q.fill_end = premultiplied(0.1f, 0.8f, 0.9f, 1);
  // Only the first width is set; it is the ring's thickness in pixels.
  q.widths = {width, 0, 0, 0};
  q.params = {qm_ui::KIND_RING, 0, 0, 0};
  q.gradient = {1.0f, 2.0f, 0, 0};
  return q;
}

// Wraps one quad in a list whose clip is the whole 64 × 64 view. image_tag and slot go straight to
// push; image quads are given tag 1.
UiDrawList one_quad(const Quad& q, std::uint32_t image_tag = 0, std::uint32_t slot = 0) {
  UiDrawList list;
  list.push({0, 0, float(kSize), float(kSize)}, image_tag, slot, q);
  return list;
}

// The frame only points at the list, so the list must outlive the apply call that reads it;
// rebuilt = true makes the pass take this list instead of keeping its last one.
UiFrame rebuilt(const UiDrawList& list) {
  UiFrame frame;
  frame.draw_list = &list;
  frame.rebuilt = true;
  return frame;
}

// Shows a reference colour on the 0–255 scale with one decimal, so it can be set beside the Rgba8
// readback in failure messages.
std::string show(const Colour& c) {
  return fmt::format("({:.1f}, {:.1f}, {:.1f}, {:.1f})", c[0] * 255, c[1] * 255, c[2] * 255,
                     c[3] * 255);
}

// The pixels a quad drawn alone over the clear colour should give, and whether a pixel was
// covered at all.
struct Expected {
  // Row-major, indexed as y × kSize + x, like the readback.
  std::vector<Colour> pixels;
  std::vector<bool> covered;
};
// Samples each pixel at its centre (x + 0.5, y + 0.5). Where ui_quad_colour gives no colour the
// pixel keeps the clear colour and stays uncovered; otherwise the quad colour is composited over
// the clear colour.
Expected expected_for(const Quad& q) {
  Expected e{std::vector<Colour>(kSize * kSize, kClearColour), std::vector<bool>(kSize * kSize)};
  const auto textures = reference_textures();
  for (std::uint32_t y = 0; y < kSize; ++y)
    for (std::uint32_t x = 0; x < kSize; ++x) {
      if (auto c = testing::ui_quad_colour(q, x + 0.5, y + 0.5, textures)) {
        e.pixels[y * kSize + x] = testing::over(*c, kClearColour);
        e.covered[y * kSize + x] = true;
      }
    }
  return e;
}

class UiPassTest : public testing::RenderGpuTest {
 protected:
  // Builds a pass with a fresh, empty font set; ownership of the scripted app moves into the pass,
  // so a test that keeps a raw pointer to it must leave the pass alive while using it.
  UiPass make_pass(UiPassSettings settings = {}, TextureFormat format = TextureFormat::Rgba8Unorm,
                   std::unique_ptr<ScriptedApp> app = std::make_unique<ScriptedApp>()) {
    auto made = UiPass::create(device_, queue_, format, std::make_shared<qm_ui::UiFonts>(),
                               std::move(app), std::move(settings));
    EXPECT_TRUE(made) << made.error().fmt();
    return std::move(*made);
  }

  // Draws into a new target cleared to kClear and reads it back.
  std::vector<Rgba8> draw(const UiPass& pass, TextureFormat format = TextureFormat::Rgba8Unorm) {
    const Target target(device_, kSize, kSize, format);
    testing::render_pass(device_, target, kClear, [&](RenderPassEncoder& rp) { pass.draw(rp); });
    auto pixels = qm_gpu::testing::as_rgba8(read_texture(target.texture));
    // A Bgra8 target reads back in B, G, R, A order; swapping r and b lets every caller compare in
    // RGBA.
    if (format == TextureFormat::Bgra8Unorm)
      for (Rgba8& p : pixels) std::swap(p.r, p.b);
    return pixels;
  }

  // Every pixel within 2/255 of the reference; the first few misses are reported.
  void expect_matches(const std::vector<Rgba8>& actual, const Expected& expected,
                      std::string_view name) {
    // The actual image is handed to write_still_bytes under ui_quad_<name> before it is compared.
    testing::write_still_bytes(fmt::format("ui_quad_{}", name), kSize, kSize,
                               std::as_bytes(std::span(actual)));
    int misses = 0;
    for (std::uint32_t i = 0; i < kSize * kSize; ++i) {
      const Rgba8& a = actual[i];
      const std::array<double, 4> got{double(a.r), double(a.g), double(a.b), double(a.a)};
      bool ok = true;
      for (int k = 0; k < 4; ++k)
        ok = ok && std::abs(got[k] - std::clamp(expected.pixels[i][k], 0.0, 1.0) * 255) <= 2.0;
      // Only the first five misses are printed, but every miss is counted, so the final check
      // reports the total.
      if (!ok && ++misses <= 5)
        ADD_FAILURE() << name << " at (" << i % kSize << ", " << i / kSize << "): got "
                      << ::testing::PrintToString(a) << ", reference " << show(expected.pixels[i]);
    }
    EXPECT_EQ(misses, 0) << name;
  }

  // One pass that lives across the tests calling shared_pass. It keeps earlier uploads and lists,
  // which is why cases that need textures upload them again each time.
  static inline std::optional<UiPass> shared_;
  UiPass& shared_pass() {
    if (!shared_) {
      shared_.emplace(make_pass());
      // Registers a reset so that the shared pass is dropped through on_shared_gpu_release.
      qm_gpu::testing::on_shared_gpu_release([] { shared_.reset(); });
    }
    return *shared_;
  }
};

// ---------------------------------------------------------------------------------------------
// Quad kinds

struct KindCase {
  const char* name;
  Quad quad;
  // Passed to push as the quad's image tag; only the picture cases set 1.
  std::uint32_t image_tag = 0;
};

// The order is relied on: index 1 is box_border_and_rule (the Bgra test) and index 6 is shadow
// (the shadow test). Rects are (x, y, width, height).
std::vector<KindCase> kind_cases() {
  std::vector<KindCase> cases;
  {
    Quad q = box({6, 10, 52, 40}, premultiplied(0.8f, 0.3f, 0.1f, 1));
    // One zero corner and three different radii, so each corner's radius is checked on its own.
    q.radii = {0, 6, 14, 20};
    cases.push_back({"box_corner_radii", q});
  }
  {
    Quad q = box({8, 8, 48, 44}, premultiplied(0.2f, 0.5f, 0.3f, 0.9f));
    q.radii = {10, 10, 10, 10};
    q.border = premultiplied(0.9f, 0.9f, 0.2f, 1);
    q.rule = premultiplied(0.2f, 0.4f, 1.0f, 1);
    q.widths = {5, 2, 3, 4};
    cases.push_back({"box_border_and_rule", q});
  }
  {
    Quad q = box({4, 6, 56, 50}, premultiplied(1, 0, 0, 1));
    q.fill_end = premultiplied(0, 0, 1, 1);
    q.radii = {8, 8, 8, 8};
    // A gradient with both fill ends differing, inside rounded corners, is compared pixel for
    // pixel against the reference.
    q.gradient = {0.7f, 0.2f, 0.8f, 0};
    cases.push_back({"box_gradient_angle_stops", q});
  }
  {
    Quad q = box({4, 12, 56, 40}, premultiplied(0.1f, 0.9f, 0.4f, 1));
    q.fill_end = premultiplied(0.9f, 0.9f, 0.9f, 0.6f);
    // The first component is π/2 as a float. The stops reach past [0, 1], and the last component
    // is 1 where the other gradient case has 0; this is the "mirrored" case.
    q.gradient = {1.5707964f, 0.25f, 2.25f, 1};
    cases.push_back({"box_gradient_mirrored", q});
  }
  {
    Quad q = box({6, 6, 52, 52}, {0, 0, 0, 0});
    q.border = premultiplied(1, 1, 1, 1);
    q.rule = q.border;
    q.widths = {2, 2, 2, 2};
    // It differs from a solid-bordered box only in params[2] = 6. Border and rule share one
    // colour, and the fill is fully transparent, so only the border shows.
    q.params = {qm_ui::KIND_BOX, 0, 6, 0};
    cases.push_back({"box_dashed_border", q});
  }
  {
    Quad q = box({10, 14, 40, 30}, premultiplied(0.9f, 0.6f, 0.2f, 0.5f));
    q.radii = {15, 15, 15, 15};  // more than the half height: clamped
    cases.push_back({"box_translucent_clamped_radii", q});
  }
  {
    Quad q;
    q.rect = {16, 16, 32, 24};
    q.radii = {6, 6, 6, 6};
    q.fill = premultiplied(0, 0, 0, 0.8f);
    q.uv = {18, 18, 28, 20};
    // params[1] = 4 is the sigma named by the shadow test. uv holds the caster rectangle that the
    // shadow test treats as 18, 18, 28 × 20.
    q.params = {qm_ui::KIND_SHADOW, 4, 4, 0};
    cases.push_back({"shadow", q});
  }
  {
    Quad q;
    q.rect = {10, 12, 16, 16};
    q.fill = premultiplied(0.9f, 0.8f, 0.2f, 1);
    q.fill_end = q.fill;
    // For a mask, uv gives the corners of the atlas region in atlas pixels; here it is exactly the
    // 16 × 16 mask square.
    q.uv = {kMaskX, kMaskY, kMaskX + kMaskSide, kMaskY + kMaskSide};
    q.params = {qm_ui::KIND_MASK, 0, 0, 0};
    cases.push_back({"mask", q});
    // The same 16 × 16 texels stretched over 32 × 32, so bilinear filtering between texels is
    // compared as well.
    q.rect = {20, 20, 32, 32};
    cases.push_back({"mask_scaled", q});
  }
  {
    Quad q = ring_quad({8, 8, 48, 48}, 6);
    cases.push_back({"ring", q});
    q.gradient = {-2.8f, 1.2f, 0, 0};  // an arc across the bottom, where the angle wraps
    cases.push_back({"ring_wrapping_arc", q});
  }
  {
    Quad q;
    q.rect = {8, 12, 48, 40};
    q.radii = {10, 10, 10, 10};
    // A premultiplied 0.7 fill tints the picture and fades it.
    q.fill = {0.7f, 0.7f, 0.7f, 0.7f};
    q.uv = {0, 0, 1, 1};
    q.params = {qm_ui::KIND_IMAGE, 0, 0, 0};
    // Tag 1 makes the quad sample its picture slot; the test adds slot 3.
    cases.push_back({"image", q, 1});
    // Only the middle half of the picture across, stretched over the whole rect, with a white fill
    // and square corners.
    q.uv = {0.25f, 0, 0.75f, 1};
    q.fill = {1, 1, 1, 1};
    q.radii = {0, 0, 0, 0};
    cases.push_back({"image_cover", q, 1});
  }
  return cases;
}

// Every frame re-uploads the mask and the slot 3 picture, so a case does not depend on what
// earlier tests left in the shared pass.
TEST_F(UiPassTest, EveryQuadKindMatchesTheReference) {
  UiPass& pass = shared_pass();
  for (const KindCase& c : kind_cases()) {
    // Slot 3 matches the picture(3) upload below.
    const UiDrawList list = one_quad(c.quad, c.image_tag, 3);
    UiFrame frame = rebuilt(list);
    frame.atlas_uploads.push_back(mask_upload());
    frame.image_uploads.push_back(picture(3));
    pass.apply(device_, queue_, frame, kSize, kSize);
    expect_matches(draw(pass), expected_for(c.quad), c.name);
  }
}

TEST_F(UiPassTest, TheSurfacesOwnBgraFormatDrawsTheSameColours) {
  // A pass of its own, because it is created for the Bgra8 format; its pipeline draws into a Bgra8
  // target, and draw swaps the channels back.
  UiPass pass = make_pass({}, TextureFormat::Bgra8Unorm);
  // The border-and-rule case has distinct red and blue channels, so a channel swap would show.
  const KindCase c = kind_cases()[1];
  const UiDrawList list = one_quad(c.quad);
  pass.apply(device_, queue_, rebuilt(list), kSize, kSize);
  expect_matches(draw(pass, TextureFormat::Bgra8Unorm), expected_for(c.quad), "bgra_border");
}

TEST_F(UiPassTest, AShadowReachesTwelvePixelsAtSigmaFourAndNeverShowsUnderItsCaster) {
  UiPass& pass = shared_pass();
  // Taken from kind_cases so it stays the same quad that the kinds test checks; the assertion
  // guards the index.
  const Quad q = kind_cases()[6].quad;
  ASSERT_EQ(q.params[0], qm_ui::KIND_SHADOW);
  const UiDrawList list = one_quad(q);
  pass.apply(device_, queue_, rebuilt(list), kSize, kSize);
  const auto pixels = draw(pass);
  const Expected e = expected_for(q);
  const Rgba8 clear{26, 51, 77, 255};
  for (std::uint32_t y = 0; y < kSize; ++y)
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // The reach is the rect (16, 16, 32 × 24) grown by 3 × sigma = 12 on each side: x from 4 to
      // 59, y from 4 to 51. The reference must cover exactly that.
      const bool in_reach = x >= 16 - 12 && x < 48 + 12 && y >= 16 - 12 && y < 40 + 12;
      EXPECT_EQ(e.covered[y * kSize + x], in_reach) << x << ", " << y;
      // Inside the caster (18, 18, 28 × 20) clear of its rounded corners (radius 4).
      const bool under_caster = x >= 22 && x < 42 && y >= 22 && y < 34;
      // Outside the reach and well inside the caster, the pixel must be exactly the clear colour.
      if (!in_reach || under_caster) {
        EXPECT_EQ(pixels[y * kSize + x], clear) << x << ", " << y;
      }
    }
  // Darkened beside the caster, fading out towards the reach.
  EXPECT_LT(pixels[28 * kSize + 12].b, 70);
  // The shadow fades: (8, 28) is paler than (12, 28) yet still darker than the clear 77.
  EXPECT_LT(pixels[28 * kSize + 12].b, pixels[28 * kSize + 8].b);
  EXPECT_LT(pixels[28 * kSize + 8].b, 77);
}

// ---------------------------------------------------------------------------------------------
// Quads buffer and batches

UiDrawList small_boxes(std::uint32_t count) {
  // White 2 × 2 boxes pushed with one shared clip. Box i sits at (2 × (i % 32), 2 × (i / 32)); for
  // example, box 199 is at (14, 12) and box 200 at (16, 12).
  UiDrawList list;
  for (std::uint32_t i = 0; i < count; ++i) {
    // 2 × 2 pixel cells, 32 to a row.
    const float x = float(i % 32 * 2), y = float(i / 32 * 2);
    list.push({0, 0, float(kSize), float(kSize)}, 0, 0, box({x, y, 2, 2}, {1, 1, 1, 1}));
  }
  return list;
}

TEST_F(UiPassTest, TheQuadsBufferGrowsByPowersOfTwoAndNeverShrinks) {
  UiPass pass = make_pass();
  // 40960 / 256 = 160 bytes per quad.
  EXPECT_EQ(pass.quad_capacity(), 256U);
  EXPECT_EQ(pass.quads_buffer().size(), 40960U);

  const UiDrawList three_hundred = small_boxes(300);
  pass.apply(device_, queue_, rebuilt(three_hundred), kSize, kSize);
  // 300 quads do not fit 256, so the capacity doubles to 512, and the buffer becomes 512 × 160 =
  // 81920 bytes.
  EXPECT_EQ(pass.quad_capacity(), 512U);
  EXPECT_EQ(pass.quads_buffer().size(), 81920U);
  const Buffer grown = pass.quads_buffer();

  const UiDrawList two_hundred = small_boxes(200);
  pass.apply(device_, queue_, rebuilt(two_hundred), kSize, kSize);
  EXPECT_EQ(pass.quad_capacity(), 512U);
  // After 200 quads, which fit, the buffer still equals the grown one: it was neither replaced nor
  // shrunk.
  EXPECT_TRUE(pass.quads_buffer() == grown);
  const auto pixels = draw(pass);
  // Box 199 at (14, 12) is drawn, but box 200 at (16, 12), left over from the 300-quad frame, is
  // not: only the new count is drawn.
  EXPECT_EQ(pixels[(199 / 32 * 2) * kSize + 199 % 32 * 2], (Rgba8{255, 255, 255, 255}));
  EXPECT_EQ(pixels[(200 / 32 * 2) * kSize + 200 % 32 * 2], (Rgba8{26, 51, 77, 255}));
}

TEST_F(UiPassTest, ARebuildWithoutQuadsDrawsNothing) {
  UiPass pass = make_pass();
  // With 40 boxes in one list there is at least one batch to clear afterwards.
  const UiDrawList some = small_boxes(40);
  pass.apply(device_, queue_, rebuilt(some), kSize, kSize);
  ASSERT_FALSE(pass.batches().empty());
  const UiDrawList none;
  pass.apply(device_, queue_, rebuilt(none), kSize, kSize);
  // A rebuilt frame with an empty list leaves no batches, and every pixel stays the clear colour.
  EXPECT_TRUE(pass.batches().empty());
  for (const Rgba8& p : draw(pass)) ASSERT_EQ(p, (Rgba8{26, 51, 77, 255}));
}

TEST_F(UiPassTest, WithoutARebuildTheLastDrawListIsDrawnAgain) {
  UiPass pass = make_pass();
  const UiDrawList some = small_boxes(1);
  pass.apply(device_, queue_, rebuilt(some), kSize, kSize);
  // A default frame has rebuilt false and no list, so the pass keeps its last batches; box 0 at
  // (0, 0) is still white.
  UiFrame same;  // no rebuild, no draw list
  pass.apply(device_, queue_, same, kSize, kSize);
  ASSERT_EQ(pass.batches().size(), 1U);
  EXPECT_EQ(draw(pass)[0], (Rgba8{255, 255, 255, 255}));
}

TEST_F(UiPassTest, QuadsBeyondTheLargestBufferAreLeftOutWithOneWarning) {
  LogCapture log;
  // The byte cap fits 300 quads and 100 spare bytes, not 301.
  UiPass pass = make_pass({.max_quads_bytes = 300 * UiPass::kQuadBytes + 100});
  const UiDrawList four_hundred = small_boxes(400);
  pass.apply(device_, queue_, rebuilt(four_hundred), kSize, kSize);
  // The capacity is the whole number of quads under the cap, 300, rather than the next power of
  // two, 512.
  EXPECT_EQ(pass.quad_capacity(), 300U);
  EXPECT_EQ(pass.quads_buffer().size(), 300U * 160U);
  // A second frame with the same overflow, whose warning would be a second log line.
  pass.apply(device_, queue_, rebuilt(four_hundred), kSize, kSize);
  const auto pixels = draw(pass);
  // Box 299 at (22, 18) is drawn; box 300 at (24, 18) is left out.
  EXPECT_EQ(pixels[(299 / 32 * 2) * kSize + 299 % 32 * 2], (Rgba8{255, 255, 255, 255}));
  EXPECT_EQ(pixels[(300 / 32 * 2) * kSize + 300 % 32 * 2], (Rgba8{26, 51, 77, 255}));
  // Exactly one warning across both frames.
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(
                  "WARN qm_render::ui: the UI has more quads than the largest buffer holds; the "
                  "rest are not drawn quads=400 drawn=300"));
}

TEST_F(UiPassTest, ABatchIsScissoredToTheSurfaceAndOneBeyondItIsSkipped) {
  UiPass pass = make_pass();
  UiDrawList list;
  // A full-view white box and a full-view red box in separate batches.
  list.quads = {box({0, 0, 64, 64}, {1, 1, 1, 1}), box({0, 0, 64, 64}, {1, 0, 0, 1})};
  // The first clip reaches 100 past x = 40 and is cut at the view's edge, x = 64. The second
  // starts at x = 64, so nothing of it lies in the view and the red box must not be drawn.
  list.batches = {
      UiDrawBatch{
          .clip_x = 40, .clip_y = 8, .clip_width = 100, .clip_height = 16, .first = 0, .end = 1},
      UiDrawBatch{
          .clip_x = 64, .clip_y = 0, .clip_width = 10, .clip_height = 64, .first = 1, .end = 2}};
  pass.apply(device_, queue_, rebuilt(list), kSize, kSize);
  const auto pixels = draw(pass);
  for (std::uint32_t y = 0; y < kSize; ++y)
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // White exactly where the first clip meets the view: x from 40 to 63, y from 8 to 23.
      const bool inside = x >= 40 && y >= 8 && y < 24;
      const Rgba8 expected = inside ? Rgba8{255, 255, 255, 255} : Rgba8{26, 51, 77, 255};
      ASSERT_EQ(pixels[y * kSize + x], expected) << x << ", " << y;
    }
}

// ---------------------------------------------------------------------------------------------
// Pictures

Quad image_quad() {
  Quad q;
  q.rect = {0, 0, 64, 64};
  q.fill = {1, 1, 1, 1};
  q.uv = {0, 0, 1, 1};
  q.params = {qm_ui::KIND_IMAGE, 0, 0, 0};
  return q;
}

// A 1 × 1 picture of a single RGBA texel for the given slot.
qm_ui::ImageUpload solid(std::uint32_t slot, std::array<std::uint8_t, 4> rgba) {
  return {.bytes = {rgba[0], rgba[1], rgba[2], rgba[3]}, .width = 1, .height = 1, .slot = slot};
}

TEST_F(UiPassTest, AFreedSlotDrawsTheWhiteDefaultImage) {
  UiPass pass = make_pass();
  const UiDrawList list = one_quad(image_quad(), 1, 5);
  UiFrame first = rebuilt(list);
  first.image_uploads.push_back(solid(5, {255, 0, 0, 255}));
  pass.apply(device_, queue_, first, kSize, kSize);
  EXPECT_EQ(draw(pass)[32 * kSize + 32], (Rgba8{255, 0, 0, 255}));

  // The second frame has no rebuild, so the quad naming slot 5 is drawn again, now with the slot
  // freed.
  UiFrame second;
  second.freed_image_slots = {5};
  pass.apply(device_, queue_, second, kSize, kSize);
  // The freed slot holds nothing, yet the quad draws white rather than disappearing.
  EXPECT_EQ(pass.image(5), nullptr);
  EXPECT_EQ(draw(pass)[32 * kSize + 32], (Rgba8{255, 255, 255, 255}));
}

TEST_F(UiPassTest, AReplacedSlotReleasesItsOldBindGroup) {
  UiPass pass = make_pass();
  UiFrame first;
  first.image_uploads.push_back(solid(5, {255, 0, 0, 255}));
  pass.apply(device_, queue_, first, kSize, kSize);
  ASSERT_NE(pass.image(5), nullptr);
  const BindGroup old = *pass.image(5);
  // Two owners: the pass's slot and the copy held in old.
  EXPECT_EQ(old.impl().use_count(), 2);

  UiFrame second;
  second.image_uploads.push_back(solid(5, {0, 255, 0, 255}));
  pass.apply(device_, queue_, second, kSize, kSize);
  // Replacing slot 5 dropped the pass's reference, leaving old as the only owner.
  EXPECT_EQ(old.impl().use_count(), 1);
  EXPECT_FALSE(*pass.image(5) == old);
  const UiDrawList list = one_quad(image_quad(), 1, 5);
  pass.apply(device_, queue_, rebuilt(list), kSize, kSize);
  // The quad in slot 5 shows the green replacement at (0, 0).
  EXPECT_EQ(draw(pass)[0], (Rgba8{0, 255, 0, 255}));
}

TEST_F(UiPassTest, APictureTheTextureCannotTakeDrawsTransparent) {
  UiPass pass = make_pass();
  struct Case {
    const char* name;
    qm_ui::ImageUpload upload;
  };
  // Each upload has a size of zero, a byte count that differs from width × height × 4 (2 × 2 needs
  // 16), or a width one past the device's largest 2D texture.
  const Case cases[] = {
      {"a zero width", {.bytes = {}, .width = 0, .height = 5, .slot = 6}},
      {"a zero height with stray bytes",
       {.bytes = {1, 2, 3, 4}, .width = 3, .height = 0, .slot = 6}},
      {"too few bytes", {.bytes = {255, 0, 0}, .width = 2, .height = 2, .slot = 6}},
      {"too many bytes",
       {.bytes = std::vector<std::uint8_t>(20, 255), .width = 2, .height = 2, .slot = 6}},
      {"wider than any texture",
       {.bytes = {},
        .width = device_.limits().max_texture_dimension_2d + 1,
        .height = 0,
        .slot = 6}},
  };
  const UiDrawList list = one_quad(image_quad(), 1, 6);
  // All cases go into slot 6 of one pass, and each frame names slot 6, so every bad upload is
  // drawn in turn.
  for (const Case& c : cases) {
    UiFrame frame = rebuilt(list);
    frame.image_uploads.push_back(c.upload);
    pass.apply(device_, queue_, frame, kSize, kSize);
    const auto pixels = draw(pass);
    // Every pixel stays the clear colour: the slot draws transparent, not the white default that a
    // freed slot gives.
    EXPECT_TRUE(std::ranges::all_of(pixels, [](Rgba8 p) {
      return p == Rgba8{26, 51, 77, 255};
    })) << c.name;
  }
}

TEST_F(UiPassTest, ThePortraitsBindGroupShowsWhereAnImageNamesItsSlot) {
  UiPass pass = make_pass();
  // A 1 × 1 blue texture made outside the pass, standing in for any outside view.
  const Texture view_texture =
      device_.create_texture({.label = "portrait",
                              .size = {1, 1, 1},
                              .format = TextureFormat::Rgba8Unorm,
                              .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
  const std::array<std::uint8_t, 4> blue{0, 0, 255, 255};
  queue_.write_texture({.texture = view_texture}, std::as_bytes(std::span(blue)),
                       {.bytes_per_row = 4, .rows_per_image = 1}, {1, 1, 1});
  // image_bind_group wraps the outside view, and set_image puts it in the portrait slot, where any
  // image quad naming that slot samples it.
  pass.set_image(UiPass::kPortraitSlot, pass.image_bind_group(device_, view_texture.create_view()));
  const UiDrawList list = one_quad(image_quad(), 1, UiPass::kPortraitSlot);
  pass.apply(device_, queue_, rebuilt(list), kSize, kSize);
  EXPECT_EQ(draw(pass)[32 * kSize + 32], (Rgba8{0, 0, 255, 255}));
}

// ---------------------------------------------------------------------------------------------
// Redrawing only what changed

// A screen of every kind: a card with its shadow, a ring, a line of mask "glyphs", a picture.
UiDrawList damage_screen() {
  // The quad order is relied on by the damage cases: 0 shadow, 1 card, 2 ring, 3 to 6 glyphs, 7
  // picture. All are pushed with the whole-view clip.
  UiDrawList list;
  const qm_ui::Vec4 all{0, 0, float(kSize), float(kSize)};
  Quad shadow;
  shadow.rect = {6, 6, 30, 20};
  shadow.radii = {4, 4, 4, 4};
  shadow.fill = premultiplied(0, 0, 0, 0.7f);
  shadow.uv = {8, 8, 26, 16};
  // Sigma 2, so the shadow reaches 7 pixels past its rect, as in the bounds test.
  shadow.params = {qm_ui::KIND_SHADOW, 2, 4, 0};
  list.push(all, 0, 0, shadow);
  Quad card = box({8, 8, 26, 16}, premultiplied(0.2f, 0.4f, 0.8f, 1));
  card.radii = {4, 4, 4, 4};
  list.push(all, 0, 0, card);
  list.push(all, 0, 0, ring_quad({40, 6, 18, 18}, 3));
  for (int i = 0; i < 4; ++i) {
    Quad glyph;
    // Glyph i sits at (6 + 8i, 34), 8 × 8, and samples the top-left 8 × 8 of the mask.
    glyph.rect = {float(6 + 8 * i), 34, 8, 8};
    glyph.fill = premultiplied(0.9f, 0.8f, 0.2f, 1);
    glyph.fill_end = glyph.fill;
    glyph.uv = {float(kMaskX), float(kMaskY), float(kMaskX + 8), float(kMaskY + 8)};
    glyph.params = {qm_ui::KIND_MASK, 0, 0, 0};
    list.push(all, 0, 0, glyph);
  }
  Quad picture = image_quad();
  picture.rect = {40, 36, 16, 16};
  list.push(all, 1, 3, picture);
  return list;
}

struct DamageCase {
  const char* name;
  std::function<void(UiDrawList&)> change;
  // nullopt means the pass reports nothing to redraw.
  std::optional<UiScissor> damage;  // what the pass must report
};

TEST_F(UiPassTest, RedrawingTheDamageGivesThePixelsOfAWholeDraw) {
  const DamageCase cases[] = {
      {"nothing", [](UiDrawList&) {}, std::nullopt},
      // The spinner turns: only its square and the edge around it.
      {"ring", [](UiDrawList& l) { l.quads[2].gradient[0] = 2.5f; }, UiScissor{38, 4, 22, 22}},
      // The card pulses: larger, and paler; its shadow follows.
      {"card and shadow",
       [](UiDrawList& l) {
         l.quads[1].rect = {7, 7, 28, 18};
         l.quads[1].fill = premultiplied(0.6f, 0.7f, 0.9f, 0.8f);
         l.quads[0].fill = premultiplied(0, 0, 0, 0.4f);
       },
       UiScissor{0, 0, 43, 33}},
      // A glyph takes another colour; another moves down a line.
      {"glyphs",
       [](UiDrawList& l) {
         l.quads[4].fill = premultiplied(1, 0.1f, 0.1f, 1);
         l.quads[4].fill_end = l.quads[4].fill;
         l.quads[6].rect = {30, 44, 8, 8};
       },
       UiScissor{13, 33, 26, 20}},
  };
  for (const DamageCase& c : cases) {
    // A fresh pass per case, so the first frame always damages the whole view.
    UiPass pass = make_pass();
    const UiDrawList before = damage_screen();
    UiFrame first = rebuilt(before);
    first.atlas_uploads.push_back(mask_upload());
    first.image_uploads.push_back(picture(3));
    pass.apply(device_, queue_, first, kSize, kSize);
    EXPECT_EQ(pass.take_damage(), (UiScissor{0, 0, kSize, kSize})) << c.name;  // a first frame
    const Target target(device_, kSize, kSize, TextureFormat::Rgba8Unorm);
    // Full first draw onto the target that will later be redrawn in part.
    testing::render_pass(device_, target, UiPass::kBackdrop,
                         [&](RenderPassEncoder& rp) { pass.draw(rp); });

    UiDrawList after = damage_screen();
    c.change(after);
    pass.apply(device_, queue_, rebuilt(after), kSize, kSize);
    // Read once and kept, because it is used both for the check and for the partial redraw.
    const std::optional<UiScissor> damage = pass.take_damage();
    EXPECT_EQ(damage, c.damage) << c.name;
    EXPECT_EQ(pass.take_damage(), std::nullopt) << c.name;  // taken once
    if (damage) {
      CommandEncoder encoder = device_.create_command_encoder();
      RenderPassEncoder rp =
          encoder.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                                         .view = target.view, .load_op = LoadOp::Load}}});
      pass.draw_within(rp, *damage);
      rp.end();
      queue_.submit(encoder.finish());
    }
    const auto redrawn = qm_gpu::testing::as_rgba8(read_texture(target.texture));

    // A full draw of the changed list on a clean target; the partial redraw must match it exactly
    // everywhere.
    const Target whole(device_, kSize, kSize, TextureFormat::Rgba8Unorm);
    testing::render_pass(device_, whole, UiPass::kBackdrop,
                         [&](RenderPassEncoder& rp) { pass.draw(rp); });
    const auto expected = qm_gpu::testing::as_rgba8(read_texture(whole.texture));
    testing::write_still_bytes(fmt::format("ui_damage_{}", c.name), kSize, kSize,
                               std::as_bytes(std::span(redrawn)));
    for (std::uint32_t i = 0; i < kSize * kSize; ++i) {
      ASSERT_EQ(redrawn[i], expected[i])
          << c.name << " at (" << i % kSize << ", " << i / kSize << ")";
    }
  }
}

TEST_F(UiPassTest, WhatChangesMoreThanQuadsDamagesTheWholeView) {
  const UiScissor whole{0, 0, kSize, kSize};
  const UiDrawList one = small_boxes(2);
  // Box 1 moves from x = 2 to x = 6. Its old bounds, x 0–6, and new bounds, x 4–10, both with y
  // from −2 cut to 0 up to 4, give 0, 0, 10 × 4.
  UiDrawList moved = small_boxes(2);
  moved.quads[1].rect[0] += 4;
  UiDrawList other_clip = small_boxes(2);
  // The quads are unchanged but the batch clip differs, which damages the whole view.
  other_clip.batches[0].clip_width = 10;
  struct Step {
    const char* name;
    std::function<void(UiPass&)> run;
    std::optional<UiScissor> damage;
  };
  // The steps run in order on one pass, so each expected damage is measured from the previous
  // step's state.
  const Step steps[] = {
      {"a moved box", [&](UiPass& p) { p.apply(device_, queue_, rebuilt(moved), kSize, kSize); },
       UiScissor{0, 0, 10, 4}},
      {"the same list again",
       [&](UiPass& p) { p.apply(device_, queue_, rebuilt(moved), kSize, kSize); }, std::nullopt},
      {"no rebuild", [&](UiPass& p) { p.apply(device_, queue_, UiFrame{}, kSize, kSize); },
       std::nullopt},
      {"another batch clip",
       [&](UiPass& p) { p.apply(device_, queue_, rebuilt(other_clip), kSize, kSize); }, whole},
      {"one more quad",
       [&](UiPass& p) {
         const UiDrawList three = small_boxes(3);
         p.apply(device_, queue_, rebuilt(three), kSize, kSize);
       },
       whole},
      {"an atlas upload",
       [&](UiPass& p) {
         const UiDrawList three = small_boxes(3);
         UiFrame frame = rebuilt(three);
         frame.atlas_uploads.push_back(mask_upload());
         p.apply(device_, queue_, frame, kSize, kSize);
       },
       whole},
      {"a picture",
       [&](UiPass& p) {
         UiFrame frame;
         frame.image_uploads.push_back(picture(3));
         p.apply(device_, queue_, frame, kSize, kSize);
       },
       whole},
      {"a set image",
       [&](UiPass& p) {
         const Texture portrait = device_.create_texture({.label = "portrait",
                                                          .size = {1, 1, 1},
                                                          .format = TextureFormat::Rgba8Unorm,
                                                          .usage = TextureUsage::TextureBinding});
         p.set_image(UiPass::kPortraitSlot, p.image_bind_group(device_, portrait.create_view()));
       },
       whole},
      {"a resize",
       [&](UiPass& p) {
         const UiDrawList three = small_boxes(3);
         p.apply(device_, queue_, rebuilt(three), kSize, kSize - 8);
       },
       UiScissor{0, 0, kSize, kSize - 8}},
  };
  UiPass pass = make_pass();
  pass.apply(device_, queue_, rebuilt(one), kSize, kSize);
  EXPECT_EQ(pass.take_damage(), whole);
  for (const Step& step : steps) {
    step.run(pass);
    EXPECT_EQ(pass.take_damage(), step.damage) << step.name;
  }
  // Damage gathers until it is taken.
  const UiDrawList three = small_boxes(3);
  UiDrawList three_moved = small_boxes(3);
  // Box 0 moves from y 0 to 10. Bounds 0–4 by 0–4 join bounds 0–4 by 8–14 to give 0, 0, 4 × 14;
  // moving it back adds nothing outside that, and the sum is reported once.
  three_moved.quads[0].rect[1] += 10;
  pass.apply(device_, queue_, rebuilt(three), kSize, kSize);
  (void)pass.take_damage();
  pass.apply(device_, queue_, rebuilt(three_moved), kSize, kSize);
  pass.apply(device_, queue_, rebuilt(three), kSize, kSize);
  EXPECT_EQ(pass.take_damage(), (UiScissor{0, 0, 4, 14}));
}

TEST(UiQuadBounds, EachKindReachesAsFarAsItsProgramDraws) {
  struct Row {
    const char* name;
    qm_ui::Vec4 rect;
    qm_ui::Vec4 params;
    std::optional<UiScissor> bounds;
  };
  // An infinite x makes bounds that cannot be computed, and the whole view is returned instead.
  const float inf = std::numeric_limits<float>::infinity();
  // Margins: box and ring 2, mask and image 1, shadow 3 × sigma + 1. Fractions are rounded
  // outward, so 10.5 − 2 = 8.5 becomes 8 and 15.5 + 2 = 17.5 becomes 18, giving a width of 10. A
  // negative size spans 10 to 20. A rect starting past x = 64 gives nullopt.
  const Row rows[] = {
      {"box: its edge and a pixel",
       {10, 10, 5, 5},
       {qm_ui::KIND_BOX, 0, 0, 0},
       UiScissor{8, 8, 9, 9}},
      {"between pixels: rounded out",
       {10.5f, 10.25f, 5, 5},
       {qm_ui::KIND_BOX, 0, 0, 0},
       UiScissor{8, 8, 10, 10}},
      {"shadow: three sigmas and a pixel",
       {20, 20, 10, 10},
       {qm_ui::KIND_SHADOW, 2, 0, 0},
       UiScissor{13, 13, 24, 24}},
      {"mask: a pixel", {10, 10, 5, 5}, {qm_ui::KIND_MASK, 0, 0, 0}, UiScissor{9, 9, 7, 7}},
      {"image: a pixel", {10, 10, 5, 5}, {qm_ui::KIND_IMAGE, 0, 0, 0}, UiScissor{9, 9, 7, 7}},
      {"ring", {10, 10, 5, 5}, {qm_ui::KIND_RING, 0, 0, 0}, UiScissor{8, 8, 9, 9}},
      {"cut to the view", {-10, 50, 30, 30}, {qm_ui::KIND_BOX, 0, 0, 0}, UiScissor{0, 48, 22, 16}},
      {"a negative size", {20, 20, -10, -10}, {qm_ui::KIND_BOX, 0, 0, 0}, UiScissor{8, 8, 14, 14}},
      {"off the view", {70, 10, 5, 5}, {qm_ui::KIND_BOX, 0, 0, 0}, std::nullopt},
      {"not finite", {inf, 10, 5, 5}, {qm_ui::KIND_BOX, 0, 0, 0}, UiScissor{0, 0, 64, 64}},
  };
  for (const Row& row : rows) {
    Quad q;
    q.rect = row.rect;
    q.params = row.params;
    EXPECT_EQ(ui_quad_bounds(q, 64, 64), row.bounds) << row.name;
  }
}

// ---------------------------------------------------------------------------------------------
// View uniform

TEST_F(UiPassTest, TheViewUniformIsWrittenOnlyWhenTheSizeChanges) {
  UiPass pass = make_pass();
  // A mask of full coverage: its pixels follow the view alone.
  Quad q;
  q.rect = {0, 0, 16, 16};
  q.fill = {1, 1, 1, 1};
  q.fill_end = q.fill;
  // Atlas region 0–16 square, filled below with 255, so coverage is full and each pixel is exactly
  // the white fill.
  q.uv = {0, 0, 16, 16};
  q.params = {qm_ui::KIND_MASK, 0, 0, 0};
  const UiDrawList list = one_quad(q);
  UiFrame first = rebuilt(list);
  first.atlas_uploads.push_back({.bytes = std::vector<std::uint8_t>(16 * 16, 255),
                                 .x = 0,
                                 .y = 0,
                                 .width = 16,
                                 .height = 16});
  pass.apply(device_, queue_, first, kSize, kSize);
  const auto white_at = [](const std::vector<Rgba8>& p, std::uint32_t x, std::uint32_t y) {
    return p[y * kSize + x] == Rgba8{255, 255, 255, 255};
  };
  auto pixels = draw(pass);
  EXPECT_TRUE(white_at(pixels, 15, 15));
  // At the real view size the 16 × 16 quad ends before (20, 20).
  EXPECT_FALSE(white_at(pixels, 20, 20));

  // A view of half the size, written behind the pass's back, doubles the quad while the size
  // stays the same: the pass does not write it again.
  const std::array<float, 4> half{32, 32, 0, 0};
  queue_.write_buffer(pass.view_buffer(), 0, std::as_bytes(std::span(half)));
  pass.apply(device_, queue_, rebuilt(list), kSize, kSize);
  pixels = draw(pass);
  // The stray half-size view doubles the quad up to (20, 20), showing that apply at the same size
  // left the buffer alone.
  EXPECT_TRUE(white_at(pixels, 20, 20));
  EXPECT_EQ(pass.view_size(), (std::array<std::uint32_t, 2>{kSize, kSize}));

  // A new size makes the pass write the uniform, which overwrites the stray values.
  pass.apply(device_, queue_, rebuilt(list), kSize, kSize - 1);
  EXPECT_EQ(pass.view_size(), (std::array<std::uint32_t, 2>{kSize, kSize - 1}));
  pixels = draw(pass);
  EXPECT_TRUE(white_at(pixels, 15, 15));
  EXPECT_FALSE(white_at(pixels, 20, 20));
}

// ---------------------------------------------------------------------------------------------
// Preferences

class UiPassPrefsTest : public UiPassTest {
 protected:
  void SetUp() override {
    UiPassTest::SetUp();
    // A folder per process id and test name, so runs and tests do not share files; it is removed
    // first in case an earlier run left one.
    dir_ = std::filesystem::temp_directory_path() /
           ("qm_ui_pass_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Removed before the base class tears down the GPU fixture.
    std::filesystem::remove_all(dir_);
    UiPassTest::TearDown();
  }
  std::filesystem::path dir_;
};

// A 64 × 64 viewport, every other field left at its default.
qm_ui::Viewport viewport() { return {.width = kSize, .height = kSize}; }

TEST_F(UiPassPrefsTest, PreferencesAreReadAtCreationAndSavedAfterAChange) {
  const auto path = dir_ / "prefs.toml";
  qm_ui::ClientPrefs start;
  start.hud_scale = 2.5f;
  ASSERT_TRUE(start.save(path));

  auto app = std::make_unique<ScriptedApp>();
  ScriptedApp* script = app.get();
  // The pass reads the prefs file when it is created, before any frame.
  UiPass pass = make_pass({.prefs_path = path}, TextureFormat::Rgba8Unorm, std::move(app));
  EXPECT_EQ(pass.ui().prefs().hud_scale, 2.5f);

  // The build changes only reduced_motion, starting from the current prefs, so the saved file must
  // keep hud_scale 2.5.
  script->build = [](qm_ui::UiTree& tree) {
    qm_ui::ClientPrefs changed = tree.prefs;
    changed.reduced_motion = true;
    tree.new_prefs = changed;
  };
  // Runs one frame, and the save follows from the prefs change inside it.
  pass.prepare(device_, queue_, viewport());
  const qm_ui::ClientPrefs saved = qm_ui::ClientPrefs::load(path);
  EXPECT_TRUE(saved.reduced_motion);
  EXPECT_EQ(saved.hud_scale, 2.5f);
}

TEST_F(UiPassPrefsTest, AFailedSaveIsLoggedAndThePassGoesOn) {
  // The preferences' folder is a file, so nothing can be written below it.
  std::ofstream(dir_ / "blocked") << "x";
  const auto path = dir_ / "blocked" / "prefs.toml";
  auto app = std::make_unique<ScriptedApp>();
  ScriptedApp* script = app.get();
  UiPass pass = make_pass({.prefs_path = path}, TextureFormat::Rgba8Unorm, std::move(app));
  script->build = [](qm_ui::UiTree& tree) {
    qm_ui::ClientPrefs changed = tree.prefs;
    changed.hud_scale = 3;
    tree.new_prefs = changed;
    // Gives the frame a visible white fill, so a drawn frame can be told apart from an undrawn
    // one.
    tree.node(0).style.fill = qm_ui::fill::Solid{{1, 1, 1, 1}};
  };
  LogCapture log;
  // Exactly one log line, the save warning, which starts with the path; the rest is not checked.
  pass.prepare(device_, queue_, viewport());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0],
              ::testing::StartsWith(fmt::format(
                  "WARN qm_render::ui: could not save the prefs to {}: ", path.string())));
  // The frame was still drawn.
  EXPECT_EQ(draw(pass)[0], (Rgba8{255, 255, 255, 255}));
  // The new prefs are in use even though they could not be saved.
  EXPECT_EQ(pass.ui().prefs().hud_scale, 3.0f);
}

TEST_F(UiPassPrefsTest, WithoutAPathNothingIsReadOrWritten) {
  // A file in the working folder under the default name must not be read either.
  const auto cwd = std::filesystem::current_path();
  // The working folder becomes the test folder, holding prefs.toml under the default name.
  std::filesystem::current_path(dir_);
  qm_ui::ClientPrefs other;
  other.hud_scale = 4;
  ASSERT_TRUE(other.save(dir_ / "prefs.toml"));
  const auto before = std::filesystem::last_write_time(dir_ / "prefs.toml");

  auto app = std::make_unique<ScriptedApp>();
  ScriptedApp* script = app.get();
  UiPass pass = make_pass({}, TextureFormat::Rgba8Unorm, std::move(app));
  // Without a path the pass starts from the defaults, not from the hud_scale of 4 in the working
  // folder.
  EXPECT_EQ(pass.ui().prefs(), qm_ui::ClientPrefs::defaults());
  script->build = [](qm_ui::UiTree& tree) {
    qm_ui::ClientPrefs changed = tree.prefs;
    changed.hud_scale = 2;
    tree.new_prefs = changed;
  };
  LogCapture log;
  pass.prepare(device_, queue_, viewport());
  // The working folder is restored before any check, so a failing check does not leave it changed.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(log.lines().empty());
  // prepare already took the change, so nothing is left, and no log line was written.
  EXPECT_FALSE(pass.ui().take_prefs_change());  // the change was taken and dropped
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    names.push_back(e.path().filename().string());
  // The folder still holds only the one file, with its modification time unchanged.
  EXPECT_THAT(names, ::testing::ElementsAre("prefs.toml"));
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "prefs.toml"), before);
}

// ---------------------------------------------------------------------------------------------
// Preparing a real UI frame

TEST_F(UiPassTest, PrepareRunsTheUiFrameAndDrawsItsTree) {
  auto app = std::make_unique<ScriptedApp>();
  // One absolutely placed 20 × 10 node at (8, 4) in logical units, filled green.
  app->build = [](qm_ui::UiTree& tree) {
    qm_ui::Node n;
    n.id = qm_ui::node_id(tree.parent_id(), "panel");
    n.layout.position = qm_ui::layout::Position::Absolute;
    n.layout.inset.left = qm_ui::layout::Length::points(8);
    n.layout.inset.top = qm_ui::layout::Length::points(4);
    n.layout.size = {qm_ui::layout::Length::points(20), qm_ui::layout::Length::points(10)};
    n.style.fill = qm_ui::fill::Solid{{0, 1, 0, 1}};
    tree.push(n);
  };
  UiPass pass = make_pass({}, TextureFormat::Rgba8Unorm, std::move(app));
  // Display scale 2: the node covers (16, 8) to (56, 28) in physical pixels.
  pass.prepare(device_, queue_, {.width = kSize, .height = kSize, .display_scale = 2});
  const auto pixels = draw(pass);
  // (20, 10) and (55, 27) lie inside the scaled box, from (16, 8) to (56, 28).
  EXPECT_EQ(pixels[10 * kSize + 20], (Rgba8{0, 255, 0, 255}));
  EXPECT_EQ(pixels[27 * kSize + 55], (Rgba8{0, 255, 0, 255}));
  // (20, 30) is below the box and (14, 10) is left of it, so both stay the clear colour.
  EXPECT_EQ(pixels[30 * kSize + 20], (Rgba8{26, 51, 77, 255}));
  EXPECT_EQ(pixels[10 * kSize + 14], (Rgba8{26, 51, 77, 255}));
}

}  // namespace
}  // namespace qm_render
