// The water's CPU side: the two uniforms field by field and against the WGSL structs, the
// scene copy's size, the sheet split, the resident map and the sea charts refused.

#include "render/lights/water_cpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/scene/tests/layout_check.hpp"
#include "render/scene/tests/memory_stores.hpp"

// Named apart from the other files of this program, which are compiled together with it.
namespace qm_render::lights::water_cpu_test {
namespace {

using math::Vec3;
using math::Vec4;

// The standard sRGB decoding, written out here as the reference.
float srgb(std::uint8_t byte) {
  const double c = byte / 255.0;
  return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}
Vec4 srgb(lighting::Colour c, float w) { return {srgb(c.r), srgb(c.g), srgb(c.b), w}; }

void expect_near(const Vec4& actual, const Vec4& expected, float tolerance = 1e-6F) {
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

bool finite(std::span<const float> values) {
  return std::ranges::all_of(values, [](float v) { return std::isfinite(v); });
}

// A day sample whose every field the water reads holds a distinct value.
lighting::DaySample test_day() {
  lighting::DaySample d;
  d.key_direction = {0.1F, 0.9F, 0.2F};
  d.key_colour = {1.5F, 1.4F, 1.2F};
  d.hemisphere_sky = {0.3F, 0.4F, 0.6F};
  d.horizon = {0.7F, 0.6F, 0.5F};
  d.sun_direction = {0.6F, 0.8F, 0.0F};
  d.sun_strength = 0.65F;
  d.night = 0.25F;
  d.fog = std::pair{20.0F, 58.0F};
  d.look.sky = {.horizon = {200, 180, 160},
                .zenith = {40, 80, 160},
                .sun = 0.9,
                .glow = {{255, 128, 0}, 0.6},
                .cloud = {}};
  return d;
}

// Eye and focus 5 m apart.
WaterView test_view() {
  WaterView v;
  for (std::size_t i = 0; i < 16; ++i) {
    v.view_proj[i] = static_cast<float>(i) + 0.5F;
    v.previous[i] = -static_cast<float>(i);
  }
  v.jitter = {0.01F, -0.02F, 2.0F / 640, 2.0F / 360};
  v.size = {640, 360};
  v.origin = {1000.25, 7.0, -2000.5};
  v.clock = 7200.5;
  v.eye = {1, 6, 2};
  v.focus = {1, 2, -1};
  v.fov_y = 0.6981317F;
  v.near = 0.1F;
  v.far = 300;
  return v;
}

const SeaFields kSea{
    .sea_level = -1.5F, .tiles_per_sample = 4, .grid = {.columns = 40, .rows = 12, .cell = 64}};

// ---- Layout ----

TEST(WaterUniforms, RecordsMatchTheWaterAndCopyStructs) {
  using testing::layouts_match;
  using testing::record_layout;
  EXPECT_TRUE(layouts_match(
      testing::builtin_text({"water"}),
      {record_layout<WaterUniform>("Water", {QM_LAYOUT_MEMBER(WaterUniform, view_proj),
                                             QM_LAYOUT_MEMBER(WaterUniform, eye),
                                             QM_LAYOUT_MEMBER(WaterUniform, forward),
                                             QM_LAYOUT_MEMBER(WaterUniform, sun_direction),
                                             QM_LAYOUT_MEMBER(WaterUniform, sun),
                                             QM_LAYOUT_MEMBER(WaterUniform, sky),
                                             QM_LAYOUT_MEMBER(WaterUniform, fog_colour),
                                             QM_LAYOUT_MEMBER(WaterUniform, fog),
                                             QM_LAYOUT_MEMBER(WaterUniform, ring),
                                             QM_LAYOUT_MEMBER(WaterUniform, chart),
                                             QM_LAYOUT_MEMBER(WaterUniform, regions),
                                             QM_LAYOUT_MEMBER(WaterUniform, horizon),
                                             QM_LAYOUT_MEMBER(WaterUniform, zenith),
                                             QM_LAYOUT_MEMBER(WaterUniform, night),
                                             QM_LAYOUT_MEMBER(WaterUniform, clock),
                                             QM_LAYOUT_MEMBER(WaterUniform, origin),
                                             QM_LAYOUT_MEMBER(WaterUniform, shallow),
                                             QM_LAYOUT_MEMBER(WaterUniform, deep),
                                             QM_LAYOUT_MEMBER(WaterUniform, foam),
                                             QM_LAYOUT_MEMBER(WaterUniform, halo),
                                             QM_LAYOUT_MEMBER(WaterUniform, glow),
                                             QM_LAYOUT_MEMBER(WaterUniform, previous),
                                             QM_LAYOUT_MEMBER(WaterUniform, jitter)})}));
  for (const char* source : {"water_copy_single", "water_copy_msaa"}) {
    EXPECT_TRUE(layouts_match(
        testing::builtin_text({source, "water_copy"}),
        {record_layout<CopyUniform>(
            "Copy", {QM_LAYOUT_MEMBER(CopyUniform, forward), QM_LAYOUT_MEMBER(CopyUniform, right),
                     QM_LAYOUT_MEMBER(CopyUniform, up), QM_LAYOUT_MEMBER(CopyUniform, eye),
                     QM_LAYOUT_MEMBER(CopyUniform, depth)})}))
        << source;
  }
}

// ---- The water uniform ----

TEST(WaterUniforms, EveryFieldFromTheViewAndTheSample) {
  const lighting::DaySample day = test_day();
  const WaterView view = test_view();
  const WaterUniform u = water::pack_water(view, day, kSea, true);
  EXPECT_EQ(u.view_proj, view.view_proj);
  EXPECT_EQ(u.previous, view.previous);
  EXPECT_EQ(u.jitter, view.jitter);
  expect_near(u.eye, {1, 6, 2, 1});
  expect_near(u.forward, {0, -0.8F, -0.6F, 0});
  expect_near(u.sun_direction, {0.1F, 0.9F, 0.2F, 0});
  expect_near(u.sun, {1.5F, 1.4F, 1.2F, 0});
  expect_near(u.sky, {0.3F, 0.4F, 0.6F, 0});
  expect_near(u.fog_colour, {0.7F, 0.6F, 0.5F, 0});
  // Fog counts from the focus, 5 m ahead: 58 + 5 = 63 m; 1.3 × 63 = 81.9 < 0.7 × 300.
  expect_near(u.ring, {1, 2, 81.9F, -1.5F}, 1e-4F);
  expect_near(u.chart, {1000.25F, -2000.5F, 4, 1});
  expect_near(u.regions, {40, 12, 64, 0.5019608F});
  expect_near(u.origin, {1000.25F, -2000.5F, 0, 0});
  expect_near(u.horizon, srgb({200, 180, 160}, 3.4F * 0.25F * 0.75F));
  expect_near(u.zenith, srgb({40, 80, 160}, 1));
  expect_near(u.clock, {0.5F, 0.65F, 1.0F / 640, 1.0F / 360});
  expect_near(u.halo, {0.6F, 0.8F, 0, 0.9F});
  expect_near(u.glow, srgb({255, 128, 0}, 0.6F));
  expect_near(u.foam, srgb({0xe9, 0xf3, 0xf0}, 0));

  // Without a sea the ring, the chart and the regions are all zero; the origin stays.
  const WaterUniform bare = water::pack_water(view, day, std::nullopt, false);
  EXPECT_EQ(bare.ring, Vec4{});
  EXPECT_EQ(bare.chart, Vec4{});
  EXPECT_EQ(bare.regions, Vec4{});
  EXPECT_EQ(bare.origin, u.origin);
  EXPECT_EQ(bare.zenith[3], 0.0F);
}

TEST(WaterUniforms, FogAndTheRing) {
  struct Case {
    const char* name;
    std::optional<std::pair<float, float>> fog;
    float far;
    Vec4 fog_field;
    float half_side;
  };
  // d = 5 throughout.
  const Case cases[] = {
      {"fog, ring bound by the fog", std::pair{20.0F, 58.0F}, 300, {25, 63, 1, 0}, 81.9F},
      {"fog, ring bound by the far plane", std::pair{20.0F, 200.0F}, 300, {25, 205, 1, 0}, 210},
      {"no fog", std::nullopt, 300, {0, 1, 0, 0}, 210},
      {"no fog, near far plane", std::nullopt, 10, {0, 1, 0, 0}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lighting::DaySample day = test_day();
    day.fog = c.fog;
    WaterView view = test_view();
    view.far = c.far;
    const WaterUniform u = water::pack_water(view, day, kSea, false);
    expect_near(u.fog, c.fog_field, 1e-5F);
    EXPECT_NEAR(u.ring[2], c.half_side, 1e-4F);
    EXPECT_FLOAT_EQ(water::ring_half_side(day, c.far, 5), u.ring[2]);
  }
}

TEST(WaterUniforms, ClockStaysWithinTheHour) {
  struct Case {
    double seconds;
    float clock;
  };
  const Case cases[] = {
      {7200.5, 0.5F},
      {-1.0, 3599.0F},
      {-1e-20, 0.0F},
      {0.0, 0.0F},
      {3600.0, 0.0F},
      {-3600.0, 0.0F},
      {-7199.25, 0.75F},
      // Just below the hour in f64 is the hour in f32: the hour has wrapped.
      {3599.99999999, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const float clock = water::clock_seconds(c.seconds);
    EXPECT_NEAR(clock, c.clock, 1e-3F);
    EXPECT_GE(clock, 0.0F);
    EXPECT_LT(clock, 3600.0F);
    WaterView view = test_view();
    view.clock = c.seconds;
    EXPECT_EQ(water::pack_water(view, test_day(), std::nullopt, false).clock[0], clock);
  }
}

TEST(WaterUniforms, NightFactorsAndTheHorizonShare) {
  struct Case {
    float night;
    Vec4 factors;
    float horizon_w;
  };
  const Case cases[] = {
      {0.0F, {1, 1, 1, 1}, 0},
      {0.5F, {0.625F, 0.7F, 0.775F, 0.65F}, 0.85F},
      {1.0F, {0.25F, 0.4F, 0.55F, 0.3F}, 0},
      // The night is clamped to [0, 1] first.
      {1.7F, {0.25F, 0.4F, 0.55F, 0.3F}, 0},
      {-0.5F, {1, 1, 1, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.night);
    lighting::DaySample day = test_day();
    day.night = c.night;
    const WaterUniform u = water::pack_water(test_view(), day, std::nullopt, false);
    expect_near(u.night, c.factors);
    EXPECT_NEAR(u.horizon[3], c.horizon_w, 1e-6F);
  }
}

TEST(WaterUniforms, WaterColoursByKindInLinearLight) {
  const auto shallow = water::look_colour(water::SHALLOW);
  const auto deep = water::look_colour(water::DEEP);
  const lighting::Colour shallow_bytes[] = {
      {0x66, 0xb3, 0xa2}, {0x5a, 0xa9, 0xb5}, {0x6f, 0xbf, 0xb0}, {0x5f, 0xb9, 0xb0}};
  const lighting::Colour deep_bytes[] = {
      {0x1a, 0x4f, 0x5e}, {0x15, 0x3f, 0x55}, {0x1f, 0x52, 0x5e}, {0x16, 0x45, 0x58}};
  const WaterUniform u = water::pack_water(test_view(), test_day(), std::nullopt, false);
  for (std::size_t kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    expect_near(shallow[kind], srgb(shallow_bytes[kind], 0));
    expect_near(deep[kind], srgb(deep_bytes[kind], 0));
    EXPECT_EQ(u.shallow[kind], shallow[kind]);
    EXPECT_EQ(u.deep[kind], deep[kind]);
  }
  // Any four colours, each on its own.
  const auto mixed = water::look_colour({{{0, 0, 0}, {255, 255, 255}, {10, 0, 0}, {0, 128, 0}}});
  expect_near(mixed[0], {0, 0, 0, 0});
  expect_near(mixed[1], {1, 1, 1, 0});
  expect_near(mixed[2], {srgb(10), 0, 0, 0});
  expect_near(mixed[3], {0, srgb(128), 0, 0});
}

// ---- The copy uniform ----

TEST(WaterUniforms, CopyFrustumEdges) {
  WaterView view = test_view();
  view.eye = {0, 10, 0};
  view.focus = {4, 10, -3};  // level, 5 m ahead: f = (0.8, 0, -0.6)
  view.size = {400, 200};
  const float t = std::tan(0.6981317F / 2);
  const CopyUniform c = water::pack_copy(view, 4);
  expect_near(c.forward, {0.8F, 0, -0.6F, 0});
  expect_near(c.right, {0.6F * t * 2, 0, 0.8F * t * 2, 0});
  expect_near(c.up, {0, t, 0, 0});
  expect_near(c.eye, {0, 10, 0, 0});
  expect_near(c.depth, {0.1F, 300, 4, 0});
  EXPECT_EQ(water::pack_copy(view, 0).depth[2], 1.0F);
}

// Scripted camera paths put the focus on the eye and look straight down or up: every field
// stays finite, the forward falls back to (0, 0, -1) and the right to (1, 0, 0).
TEST(WaterUniforms, DegenerateViewsGiveFiniteUniforms) {
  struct Case {
    const char* name;
    Vec3 eye, focus;
    Vec4 forward, right_direction;
  };
  const Case cases[] = {
      {"focus on the eye", {3, 4, 5}, {3, 4, 5}, {0, 0, -1, 0}, {1, 0, 0, 0}},
      {"straight down", {3, 4, 5}, {3, -6, 5}, {0, -1, 0, 0}, {1, 0, 0, 0}},
      {"straight up", {3, 4, 5}, {3, 9, 5}, {0, 1, 0, 0}, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaterView view = test_view();
    view.eye = c.eye;
    view.focus = c.focus;
    const WaterUniform u = water::pack_water(view, test_day(), kSea, true);
    const CopyUniform copy = water::pack_copy(view, 4);
    EXPECT_TRUE(finite({&u.view_proj[0], sizeof u / sizeof(float)}));
    EXPECT_TRUE(finite({&copy.forward[0], sizeof copy / sizeof(float)}));
    expect_near(u.forward, c.forward);
    expect_near(copy.forward, c.forward);
    const float t = std::tan(0.6981317F / 2);
    const float a = 640.0F / 360.0F;
    expect_near(copy.right, {c.right_direction[0] * t * a, 0, c.right_direction[2] * t * a, 0});
    // up = right × forward, scaled.
    const Vec3 r{c.right_direction[0], 0, c.right_direction[2]};
    const Vec3 f{c.forward[0], c.forward[1], c.forward[2]};
    expect_near(copy.up, {(r[1] * f[2] - r[2] * f[1]) * t, (r[2] * f[0] - r[0] * f[2]) * t,
                          (r[0] * f[1] - r[1] * f[0]) * t, 0});
  }
}

TEST(WaterUniforms, ZeroFrameSizesCountAsOne) {
  WaterView view = test_view();
  view.size = {0, 0};
  const WaterUniform u = water::pack_water(view, test_day(), std::nullopt, false);
  EXPECT_EQ(u.clock[2], 1.0F);
  EXPECT_EQ(u.clock[3], 1.0F);
  const CopyUniform c = water::pack_copy(view, 1);
  EXPECT_TRUE(finite({&c.forward[0], sizeof c / sizeof(float)}));
}

// ---- The scene copy's size ----

TEST(WaterCopy, SizeIsTheFrameOverTheBlockRoundedUp) {
  struct Case {
    std::uint32_t width, height, block;
    std::array<std::uint32_t, 2> size;
  };
  const Case cases[] = {
      {1001, 601, 4, {251, 151}},  {1000, 600, 4, {250, 150}},
      {1001, 601, 0, {1001, 601}}, {1001, 601, 1, {1001, 601}},
      {0, 0, 4, {1, 1}},           {0, 7, 0, {1, 7}},
      {3, 3, 4, {1, 1}},           {UINT32_MAX, 5, 2, {2147483648U, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " / " << c.block);
    EXPECT_EQ(water::copy_size(c.width, c.height, c.block), c.size);
  }
}

// ---- Sheets ----

TEST(WaterSheets, IndexSplit) {
  struct Case {
    const char* name;
    std::uint32_t first, end, sea_count;
    RegionSheet sheet;
  };
  const Case cases[] = {
      {"in the middle", 10, 40, 12, {2, 3, 10, 22, 22, 40}},
      {"no sea: all authored", 10, 40, 0, {2, 3, 10, 10, 10, 40}},
      {"all sea", 10, 40, 30, {2, 3, 10, 40, 40, 40}},
      {"sea count beyond the indices", 10, 40, 1000, {2, 3, 10, 40, 40, 40}},
      {"sea count past u32 arithmetic", 10, 40, UINT32_MAX, {2, 3, 10, 40, 40, 40}},
      {"no indices", 0, 0, 5, {2, 3, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(water::split_sheet(2, 3, c.first, c.end, c.sea_count), c.sheet);
  }
}

// Two quads' worth of cooked vertices (8) and local indices (12).
struct SheetData {
  std::vector<qm_assets::WaterVertexRecord> vertices;
  std::vector<std::uint32_t> indices;
};
SheetData two_quads() {
  SheetData d;
  for (std::uint32_t q = 0; q < 2; ++q) {
    for (std::uint32_t c = 0; c < 4; ++c)
      d.vertices.push_back(
          {.position = {static_cast<float>(q * 2 + (c & 1)), 0.5F, static_cast<float>(c >> 1)},
           .depth = 1,
           .cover = 0.8F,
           .kind = q * 7});
    for (std::uint32_t i : {0U, 1U, 3U, 0U, 3U, 2U}) d.indices.push_back(q * 4 + i);
  }
  return d;
}

TEST(WaterSheets, RegistrationTable) {
  testing::MemoryStores stores;
  WaterSheets sheets;
  sheets.changed = false;
  const SheetData data = two_quads();

  // No vertices: nothing written (the indices are ignored), empty ranges, the cell still
  // registered, so the resident map marks it.
  const auto empty = water::register_sheet(sheets, stores, 5, 6, {}, data.indices, 3, 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->id, 0u);
  EXPECT_FALSE(empty->vertex_run.has_value());
  EXPECT_FALSE(empty->index_run.has_value());
  EXPECT_EQ(empty->bytes_written, 0u);
  EXPECT_EQ(sheets.sheets.at(0), (RegionSheet{.column = 5, .row = 6}));
  EXPECT_EQ(stores.writes(scene::StoreKind::WaterVertices), 0);
  EXPECT_EQ(stores.writes(scene::StoreKind::WaterIndices), 0);
  EXPECT_TRUE(sheets.changed);
  EXPECT_EQ(water::resident_map(sheets.sheets, 8, 8)[6 * 8 + 5], 1u);

  struct Case {
    const char* name;
    std::uint32_t sea_count;
    std::size_t vertex_count, index_count;
    std::array<std::uint32_t, 2> sea, authored;  // relative to the index run's first
  };
  const Case cases[] = {
      {"split in the middle", 6, 8, 12, {0, 6}, {6, 12}},
      {"sea count 0: all authored", 0, 8, 12, {0, 0}, {0, 12}},
      {"sea count beyond the indices: all sea", 40, 8, 12, {0, 12}, {12, 12}},
      {"vertices without indices", 3, 8, 0, {0, 0}, {0, 0}},
      {"one quad", 6, 4, 6, {0, 6}, {6, 6}},
  };
  std::uint64_t id = 1;
  std::uint32_t vertex_base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sheets.changed = false;
    const auto sheet =
        water::register_sheet(sheets, stores, 1, 2, std::span(data.vertices).first(c.vertex_count),
                              std::span(data.indices).first(c.index_count), c.sea_count, 3);
    ASSERT_TRUE(sheet.has_value());
    EXPECT_EQ(sheet->id, id++);
    EXPECT_TRUE(sheets.changed);
    EXPECT_EQ(sheet->bytes_written, 48 * c.vertex_count + 4 * c.index_count);
    ASSERT_TRUE(sheet->vertex_run.has_value());
    EXPECT_EQ(sheet->vertex_run->first, vertex_base);
    EXPECT_EQ(sheet->vertex_run->count, c.vertex_count);
    EXPECT_EQ(sheet->index_run.has_value(), c.index_count > 0);
    const RegionSheet& r = sheets.sheets.at(sheet->id);
    const std::uint32_t first = sheet->index_run ? sheet->index_run->first : 0;
    EXPECT_EQ(r, (RegionSheet{.column = 1,
                              .row = 2,
                              .sea_first = first + c.sea[0],
                              .sea_end = first + c.sea[1],
                              .authored_first = first + c.authored[0],
                              .authored_end = first + c.authored[1]}));
    // What the stores hold: the vertices with their origin slot, the indices made absolute.
    const auto stored =
        stores.read<GpuWaterVertex>(scene::StoreKind::WaterVertices, vertex_base, c.vertex_count);
    for (std::size_t v = 0; v < c.vertex_count; ++v)
      EXPECT_EQ(stored[v], water::gpu_vertex(data.vertices[v], 3)) << "vertex " << v;
    if (sheet->index_run) {
      const auto absolute =
          stores.read<std::uint32_t>(scene::StoreKind::WaterIndices, first, c.index_count);
      for (std::size_t i = 0; i < c.index_count; ++i)
        EXPECT_EQ(absolute[i], data.indices[i] + vertex_base) << "index " << i;
    }
    vertex_base += static_cast<std::uint32_t>(c.vertex_count);
  }

  // Removal takes the sheet out and marks the set changed; the runs are the caller's.
  sheets.changed = false;
  sheets.remove(2);
  EXPECT_FALSE(sheets.sheets.contains(2));
  EXPECT_TRUE(sheets.changed);
}

// A store that cannot grow keeps nothing: the vertex run is given back, no sheet is added and
// the set is not marked changed.
TEST(WaterSheets, ASheetTheStoresCannotHoldIsNotRegistered) {
  testing::MemoryStores stores({.max_buffer_size = 4096, .max_storage_buffer_binding_size = 4096});
  WaterSheets sheets;
  sheets.changed = false;
  const std::vector<qm_assets::WaterVertexRecord> vertices(50, {.cover = 1, .kind = 3});
  const std::vector<std::uint32_t> indices(2000, 0);  // 8,000 bytes: past the limit
  const auto refused = water::register_sheet(sheets, stores, 0, 0, vertices, indices, 0, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "the water indices store would need 8000 bytes; this device allows 4096");
  EXPECT_TRUE(sheets.sheets.empty());
  EXPECT_FALSE(sheets.changed);
  // The vertex run went back: the next sheet takes its place.
  const auto fits =
      water::register_sheet(sheets, stores, 0, 0, vertices, std::span(indices).first(30), 0, 0);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->vertex_run->first, 0u);
  // Too many vertices for their store.
  const std::vector<qm_assets::WaterVertexRecord> many(200, {.cover = 1, .kind = 3});
  EXPECT_FALSE(water::register_sheet(sheets, stores, 0, 0, many, {}, 0, 0).has_value());
  EXPECT_EQ(sheets.sheets.size(), 1u);
}

TEST(WaterSheets, VertexWordsAndOriginSlot) {
  const qm_assets::WaterVertexRecord record{.position = {1.5F, -2, 3},
                                            .depth = 0.75F,
                                            .colour = {0.1F, 0.2F, 0.3F, 0.4F},
                                            .cover = 0.9F,
                                            .kind = 7};
  const GpuWaterVertex v = water::gpu_vertex(record, 42);
  std::array<std::uint32_t, 12> words{};
  std::memcpy(words.data(), &v, sizeof v);
  std::array<std::uint32_t, 10> cooked{};
  std::memcpy(cooked.data(), &record.position, 12);
  std::memcpy(&cooked[3], &record.depth, 4);
  std::memcpy(&cooked[4], record.colour.data(), 16);
  std::memcpy(&cooked[8], &record.cover, 4);
  cooked[9] = record.kind;
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(words[i], cooked[i]) << "word " << i;
  EXPECT_EQ(words[10], 42u);
  EXPECT_EQ(words[11], 0u);
}

TEST(WaterSheets, ResidentMapMarksCellsInsideTheGrid) {
  const std::map<std::uint64_t, RegionSheet> sheets{
      {0, {.column = 0, .row = 0}}, {1, {.column = 3, .row = 1}},
      {4, {.column = 4, .row = 0}},  // past the columns
      {5, {.column = 1, .row = 2}},  // past the rows
      {9, {.column = 3, .row = 1}},  // the same cell twice
  };
  EXPECT_EQ(water::resident_map(sheets, 4, 2), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(water::resident_map(sheets, 0, 0).empty());
}

// ---- Charts the device cannot hold ----

TEST(WaterSea, ChartsThatCannotBecomeATextureAreRefused) {
  auto chart = [](std::uint32_t w, std::uint32_t h, std::size_t bytes, std::uint32_t tiles) {
    return SeaChart{.bytes = std::vector<std::uint8_t>(bytes, 200),
                    .width = w,
                    .height = h,
                    .sea_level = 0,
                    .tiles_per_sample = tiles};
  };
  const RegionGrid grid{.columns = 40, .rows = 12, .cell = 64, .wraps = true};
  struct Case {
    SeaChart chart;
    RegionGrid grid;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {chart(64, 32, 2048, 4), grid, std::nullopt},
      {chart(16384, 1, 16384, 4), grid, std::nullopt},
      {chart(64, 32, 4096, 4), grid, std::nullopt},  // more bytes than samples: the rest unused
      {chart(20000, 64, 20000 * 64, 4), grid,
       "the sea chart is 20000×64, larger than this device's 16384 texels; the open sea won't "
       "draw"},
      {chart(64, 16385, 64, 4), grid,
       "the sea chart is 64×16385, larger than this device's 16384 texels; the open sea won't "
       "draw"},
      {chart(0, 64, 0, 4), grid, "the sea chart is 0×64; the open sea won't draw"},
      {chart(64, 0, 0, 4), grid, "the sea chart is 64×0; the open sea won't draw"},
      {chart(64, 32, 2048, 0), grid,
       "the sea chart has 0 tiles per sample; the open sea won't draw"},
      {chart(64, 32, 2047, 4), grid,
       "the sea chart holds 2047 bytes for 64×32 samples; the open sea won't draw"},
      {chart(64, 32, 2048, 4),
       {.columns = 16385, .rows = 2, .cell = 64},
       "the region grid is 16385×2, larger than this device's 16384 texels; the open sea won't "
       "draw"},
      {chart(64, 32, 2048, 4),
       {.columns = 2, .rows = 20000, .cell = 64},
       "the region grid is 2×20000, larger than this device's 16384 texels; the open sea won't "
       "draw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.value_or("usable"));
    EXPECT_EQ(water::unusable_sea(c.chart, c.grid, 16384), c.message);
  }
}

TEST(WaterSea, ChartsAreEqualByContent) {
  const SeaChart a{
      .bytes = {1, 2, 3, 4}, .width = 2, .height = 2, .sea_level = 1.5F, .tiles_per_sample = 4};
  SeaChart b = a;
  EXPECT_EQ(a, b);
  b.bytes[3] = 5;
  EXPECT_NE(a, b);
  for (int field = 0; field < 4; ++field) {
    SeaChart c = a;
    if (field == 0) c.width = 4, c.height = 1;
    if (field == 1) c.height = 3;
    if (field == 2) c.sea_level = 1.25F;
    if (field == 3) c.tiles_per_sample = 8;
    EXPECT_NE(a, c) << field;
  }
}

}  // namespace
}  // namespace qm_render::lights::water_cpu_test
