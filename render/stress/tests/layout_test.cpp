// The stress scene's arithmetic: worked values of the hash, sizes, colours and grid, the
// indirect form's records, and the direct form's orbit camera.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "render/stress/box.hpp"
#include "render/stress/layout.hpp"

namespace qm_render::stress {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// One unit in the fourth decimal, so each worked value below has to match to the digits written.
constexpr float kFour = 1e-4f;  // the worked values carry four decimals

// ---- StressLayout ----

TEST(StressLayout, BoxZeroHasTheWorkedHashesSizesAndColour) {
  // Box 0 gets a separate pinned hash for each of its four keys, so changing the hash or any key
  // fails here before it shows up in the sizes or colours.
  EXPECT_EQ(raw_hash(0, kHalfExtentXKey), 0x0124u);
  EXPECT_EQ(raw_hash(0, kHalfExtentYKey), 0x7357u);
  EXPECT_EQ(raw_hash(0, kHalfExtentZKey), 0x47DEu);
  EXPECT_EQ(raw_hash(0, kHueKey), 0x9C06u);
  // unit_hash maps the raw hash onto [0, 1] by dividing by 65535, as traced here for box 0's hue
  // hash.
  EXPECT_FLOAT_EQ(unit_hash(0, kHueKey), static_cast<float>(0x9C06) / 65535.0f);
  // hue(0) is that unit value rounded: 0x9C06 / 65535 gives 0.6095.
  EXPECT_NEAR(hue(0), 0.6095f, kFour);
}

// One worked row: a box index with its expected half extents per axis and its RGBA colour.
struct WorkedBox {
  std::uint32_t index;
  std::array<float, 3> half;
  std::array<float, 4> colour;
};

// Box 1's colour is box 0's lowered by 0.0595 in each of the three channels, with alpha 1 in both.
TEST(StressLayout, SizesAndColoursOfTheFirstBoxes) {
  const WorkedBox rows[] = {
      {0, {0.1520f, 0.3527f, 0.2763f}, {0.6266f, 0.8576f, 0.3886f, 1}},
      {1, {0.5555f, 0.1913f, 0.2832f}, {0.5671f, 0.7981f, 0.3291f, 1}},
  };
  for (const WorkedBox& row : rows) {
    SCOPED_TRACE(row.index);
    const auto h = half_extents(row.index);
    const auto c = box_colour(row.index);
    // The trailing `<< k` names the failing axis or channel, and SCOPED_TRACE names the box.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(h[k], row.half[k], kFour) << k;
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(c[k], row.colour[k], kFour) << k;
  }
}

// These indices cross the 8-, 16- and 24-bit boundaries and reach the largest uint32. Each one
// checks that no hash pushes a half extent outside [0.15, 0.6] or a colour channel outside [0.2,
// 0.9].
TEST(StressLayout, EveryBoxStaysWithinItsRanges) {
  for (std::uint32_t i : {0u, 1u, 2u, 255u, 256u, 65535u, 1u << 24, 0xFFFFFFFFu}) {
    SCOPED_TRACE(i);
    for (float h : half_extents(i)) {
      EXPECT_GE(h, 0.15f);
      EXPECT_LE(h, 0.6f);
    }
    const auto c = box_colour(i);
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(c[k], 0.2f);
      EXPECT_LE(c[k], 0.9f);
    }
    // Alpha is exactly 1 for every box, not just within a range.
    EXPECT_EQ(c[3], 1.0f);
  }
}

struct GridRow {
  std::uint64_t draws;
  std::uint64_t columns;
};

// grid_columns is the ceiling of the square root with a floor of one column, so 0 → 1, 5 → 3 and
// 10 → 4. The last three rows check that the count is taken in 64 bits up to the largest uint32.
TEST(StressLayout, GridSideIsTheSmallestSquareThatHoldsTheDraws) {
  const GridRow rows[] = {
      {0, 1},
      {1, 1},
      {2, 2},
      {4, 2},
      {5, 3},
      {9, 3},
      {10, 4},
      {16, 4},
      {300, 18},
      {65536, 256},
      {65537, 257},
      {1u << 24, 4096},
      {4294836225, 65535},  // 65535 squared
      {4294836226, 65536},  // one past: beyond where a 32-bit square would wrap
      {4294967295, 65536},
  };
  for (const GridRow& row : rows) {
    EXPECT_EQ(grid_columns(row.draws), row.columns) << row.draws;
  }
}

TEST(StressLayout, OneBoxStandsAtTheOrigin) {
  // A single column centres its only box at the origin. scene_size is 0.75 per column, and the
  // orbit gives 1.4 × 0.75 + 4 = 5.05 for the distance and 0.8 × 0.75 + 3 = 3.6 for the height.
  EXPECT_EQ(box_centre(0, 1), (std::array<float, 3>{0, 0, 0}));
  EXPECT_FLOAT_EQ(scene_size(1), 0.75f);
  const ViewSpec orbit = indirect_orbit(scene_size(1), Instant{});
  EXPECT_FLOAT_EQ(orbit.distance, 5.05f);
  EXPECT_FLOAT_EQ(orbit.height, 3.6f);
}

TEST(StressLayout, BoxesFillTheGridRowByRow) {
  // Boxes sit 1.5 apart, centred on the grid. With two columns, column c lands at x = (c − 0.5) ×
  // 1.5 = ±0.75, and row 0 lands at z = −0.75.
  EXPECT_EQ(box_centre(0, grid_columns(2)), (std::array<float, 3>{-0.75f, 0, -0.75f}));
  EXPECT_EQ(box_centre(1, grid_columns(2)), (std::array<float, 3>{0.75f, 0, -0.75f}));
  // Five boxes: three columns, rows 0 and 1.
  const std::uint64_t cols = grid_columns(5);
  // Box 2 is column 2 of row 0, at ((2 − 1) × 1.5, −1.5). Box 3 wraps to column 0 of row 1, at
  // (−1.5, 0). y stays 0 throughout.
  EXPECT_EQ(box_centre(2, cols), (std::array<float, 3>{1.5f, 0, -1.5f}));
  EXPECT_EQ(box_centre(3, cols), (std::array<float, 3>{-1.5f, 0, 0}));
  EXPECT_EQ(box_centre(4, cols), (std::array<float, 3>{0, 0, 0}));
  // Three columns × 0.75 gives 2.25.
  EXPECT_FLOAT_EQ(scene_size(cols), 2.25f);
  // The last box of the largest grid: 2^32 - 2 is column 65534 of row 65535.
  const std::uint64_t big = grid_columns(0xFFFFFFFFu);
  // In 65536 columns, index 0xFFFFFFFE is row 65535 and column 65534. Each axis is offset by half
  // of (columns − 1) = 32767.5 before scaling by 1.5.
  const auto last = box_centre(0xFFFFFFFEu, big);
  EXPECT_FLOAT_EQ(last[0], (65534 - 65535 * 0.5f) * 1.5f);
  EXPECT_FLOAT_EQ(last[2], (65535 - 65535 * 0.5f) * 1.5f);
}

struct TintRow {
  std::array<float, 4> linear;
  std::uint32_t tint;
};

// Each channel is clamped, sRGB-encoded and rounded to a byte. Red goes in the lowest byte, then
// green and blue, with 0xFF always in the top byte.
TEST(StressLayout, TintsAreClampedSrgbBytes) {
  const TintRow rows[] = {
      {{0, 0, 0, 1}, 0xFF000000},
      {{1, 1, 1, 1}, 0xFFFFFFFF},
      {{-1, 2, 0.5f, 1}, 0xFFBCFF00},   // clamped; 0.5 encodes to 0.7354, byte 188
      {{0.002f, 0, 0, 1}, 0xFF000007},  // the linear segment: 12.92 x 0.002 x 255 = 6.59
      {{0.25f, 0.75f, 0.04045f / 12.92f, 0.3f}, 0xFF0AE189},  // alpha is always 255
  };
  // The last row puts blue on the edge of the linear segment: 12.92 × (0.04045 / 12.92) × 255 =
  // 10.3, which gives byte 0x0A. Its alpha of 0.3 is ignored.
  for (const TintRow& row : rows) {
    EXPECT_EQ(srgb_tint(row.linear), row.tint) << std::hex << row.tint;
  }
  // This is box 0's tint, which the indirect GPU test also expects on instance 0.
  EXPECT_EQ(srgb_tint(box_colour(0)), 0xFFA7EECFu);
}

// 300 boxes need 18 columns (17² = 289 is too few).
TEST(StressLayout, IndirectRecordsOfThreeHundredBoxes) {
  const std::uint64_t cols = grid_columns(300);
  // All boxes share this single material, and each box's colour travels in its instance tint
  // instead.
  const GpuMaterial m = box_material();
  EXPECT_EQ(m.base_colour, (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(m.alpha_cutoff, 0.5f);
  EXPECT_EQ(m.base_texture, 0xFFFFFFFFu);
  EXPECT_EQ(m.roughness, 0.6f);
  EXPECT_EQ(m.flags, 0u);
  EXPECT_EQ(m.metallic, 0.0f);
  EXPECT_EQ(m.reference_colour, (std::array<float, 3>{0, 0, 0}));

  for (std::uint32_t i : {0u, 17u, 256u, 299u}) {
    SCOPED_TRACE(i);
    // The mesh and material bases here are arbitrary numbers, to show that box_instance copies
    // them into the record as given.
    const GpuInstance g = box_instance(i, cols, 40 + i % kMaxBoxMeshes, 7);
    const auto c = box_centre(i, cols);
    // The three rows are an identity rotation whose translation is the box centre's x and z. The y
    // translation is always 0.
    EXPECT_EQ(g.rows[0], (std::array<float, 4>{1, 0, 0, c[0]}));
    EXPECT_EQ(g.rows[1], (std::array<float, 4>{0, 1, 0, 0}));
    EXPECT_EQ(g.rows[2], (std::array<float, 4>{0, 0, 1, c[2]}));
    EXPECT_EQ(g.mesh, 40 + i % 256);
    EXPECT_EQ(g.material_base, 7u);
    EXPECT_EQ(g.tint, srgb_tint(box_colour(i)));
    EXPECT_EQ(g.flags, 3u);
    EXPECT_EQ(g.origin, 0u);
    // reach is the largest finite float, checked both by its name and by its literal value.
    EXPECT_EQ(g.reach, std::numeric_limits<float>::max());
    EXPECT_EQ(g.reach, 3.40282347e38f);
    EXPECT_EQ(g.sway, 0.0f);
    EXPECT_EQ(g.motion, 0u);
  }

  // The start is set five seconds in to show that the orbit keeps the given start instead of
  // reading a clock.
  const Instant start = Instant{} + std::chrono::seconds(5);
  const float s = scene_size(cols);  // 18 columns: 13.5
  const ViewSpec orbit = indirect_orbit(s, start);
  EXPECT_FLOAT_EQ(s, 13.5f);
  EXPECT_EQ(orbit.start, start);
  EXPECT_FLOAT_EQ(orbit.distance, 1.4f * 13.5f + 4);
  EXPECT_FLOAT_EQ(orbit.height, 0.8f * 13.5f + 3);
  EXPECT_EQ(orbit.period, 30.0f);
  // far is the larger of ten sizes and four radii. Here that is max(135, 4 × 22.9 = 91.6) = 135.
  EXPECT_FLOAT_EQ(orbit.far, std::max(10 * 13.5f, 4 * orbit.distance));
  EXPECT_EQ(orbit.centre, (Vec3f{0, 0, 0}));
  // A single box: four radii reach further than ten sizes.
  EXPECT_FLOAT_EQ(indirect_orbit(0.75f, start).far, 4 * 5.05f);
}

TEST(StressLayout, ObjectRecordHoldsThePlaceAndColour) {
  // Box 1 of a two-column grid: its offset is the centre (0.75, 0, −0.75) with w = 0.
  const ObjectRecord o = object_record(1, 2);
  EXPECT_EQ(o.offset, (std::array<float, 4>{0.75f, 0, -0.75f, 0}));
  EXPECT_EQ(o.colour, box_colour(1));
}

// ---- StressCamera ----

// A point in clip space through the record's matrix.
std::array<float, 4> clip_of(const math::Mat4& m, const std::array<float, 3>& p) {
  // Multiplies row by column, taking the point's w as 1.
  std::array<float, 4> out{};
  for (std::size_t r = 0; r < 4; ++r) {
    out[r] = math::at(m, r, 0) * p[0] + math::at(m, r, 1) * p[1] + math::at(m, r, 2) * p[2] +
             math::at(m, r, 3);
  }
  return out;
}

// With s = 3, the radius is 8.2 and the height 5.4. The eye starts on +x, turns a quarter toward
// +z every 7.5 s, and is back where it started at 30 s.
TEST(StressCamera, WithoutAPoseTheEyeCirclesOncePerThirtySeconds) {
  const float s = scene_size(grid_columns(16));  // 3
  const float r = 1.4f * s + 4;
  const float h = 0.8f * s + 3;
  // Starting an hour in shows that only the time since start matters.
  const Instant start = Instant{} + std::chrono::hours(1);
  struct Row {
    double seconds;
    std::array<float, 3> eye;
  };
  const Row rows[] = {
      {0, {r, h, 0}}, {7.5, {0, h, r}}, {15, {-r, h, 0}}, {30, {r, h, 0}}, {37.5, {0, h, r}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    const Instant now =
        start + duration_cast<Instant::duration>(std::chrono::duration<double>(row.seconds));
    const CameraView view = orbit_view(s, start, std::nullopt, now);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(view.eye[k], row.eye[k], 1e-4f) << k;
    EXPECT_EQ(view.target, (Vec3f{0, 0, 0}));
    // Without a pose, far is four radii (32.8), which beats ten sizes (30).
    EXPECT_FLOAT_EQ(view.far, 4 * r);
    EXPECT_FALSE(view.anchor);
    // The time is seconds since start and is not wrapped at the period, so 37.5 stays 37.5.
    EXPECT_NEAR(view.time, row.seconds, 1e-3);
  }
}

TEST(StressCamera, APoseIsUsedAsGivenWithTheFarAtTenSizes) {
  const ViewPose pose{.eye = {0, 5, 5}, .target = {0, 0, 0}};
  // With a pose, the orbit and the clock are ignored, and far is ten sizes alone: 10 × 0.75 = 7.5.
  const CameraView view = orbit_view(0.75f, Instant{}, pose, Instant{} + milliseconds(1234));
  EXPECT_EQ(view.eye, pose.eye);
  EXPECT_EQ(view.target, pose.target);
  EXPECT_FLOAT_EQ(view.far, 7.5f);
}

// The depth is reversed: a point 0.1 in front of the eye maps to depth 1, and a point 50 in front,
// the far distance, maps to 0.
TEST(StressCamera, NearPlaneMapsToDepthOneAndFarPlaneToZero) {
  const CameraView view{.eye = {0, 0, 10}, .target = {0, 0, 0}, .far = 50};
  const CameraRecord record = camera_record(view, 64, 64);
  // The light is passed with w = 0.
  EXPECT_EQ(record.light, (std::array<float, 4>{kBoxLight[0], kBoxLight[1], kBoxLight[2], 0}));
  const auto near_point = clip_of(record.view_proj, {0, 0, 10 - 0.1f});
  EXPECT_NEAR(near_point[2] / near_point[3], 1.0f, 1e-4f);
  const auto far_point = clip_of(record.view_proj, {0, 0, 10 - 50.0f});
  EXPECT_NEAR(far_point[2] / far_point[3], 0.0f, 1e-5f);
  // The target lands in the middle of the frame.
  const auto centre = clip_of(record.view_proj, {0, 0, 0});
  EXPECT_NEAR(centre[0], 0.0f, 1e-5f);
  EXPECT_NEAR(centre[1], 0.0f, 1e-5f);
  // A wide frame narrows x by its aspect.
  const math::Mat4 wide = projection(128, 64, 50);
  EXPECT_FLOAT_EQ(math::at(wide, 0, 0), 2.0701573f / 2);
  EXPECT_FLOAT_EQ(math::at(wide, 1, 1), 2.0701573f);
}

TEST(StressCamera, EmptyTargetsGiveFiniteNumbers) {
  const CameraView view = orbit_view(0.75f, Instant{}, std::nullopt, Instant{});
  // A zero width, a zero height, or both must still give a matrix with no infinity or NaN.
  for (auto [w, h] : {std::pair{0u, 0u}, std::pair{0u, 64u}, std::pair{64u, 0u}}) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    const CameraRecord record = camera_record(view, w, h);
    for (float v : record.view_proj) EXPECT_TRUE(std::isfinite(v)) << v;
  }
}

}  // namespace
}  // namespace qm_render::stress
