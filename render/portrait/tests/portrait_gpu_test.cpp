#include "render/portrait/portrait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <unistd.h>

#include "assets/mesh.hpp"
#include "render/math.hpp"
#include "render/pipelines.hpp"
#include "render/portrait/tests/subject_fixture.hpp"
#include "render/tests/gpu_images.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/standin_shaders.hpp"
#include "render/tests/still.hpp"
#include "render/tests/ui_support.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/fixtures.hpp"

namespace qm_render::portrait {
namespace {

using namespace qm_gpu;
using qm_render::testing::Images;
using qm_render::testing::LogCapture;
using qm_render::testing::RenderGpuTest;
using qm_render::testing::Rgba;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The cooked folder: the dressable set laid out as a head in front of the portrait's camera

// Every part's grid becomes a square facing +z, laid out as a head and shoulders: the body
// squares behind the head, the hair behind it and a little larger, the portrait-only parts as
// eyes, mouth and brows in front. Every vertex follows the head joint, whose rest palette lifts
// it by 1 m, so the face sits round (0, 1.69, 0) in front of the portrait's camera.
qm_cooked::CharacterSpec head_character() {
  qm_cooked::CharacterSpec spec = qm_cooked::dressable_character();
  struct Place {
    float x, y, width, height, z;
  };
  const auto place_of = [](std::size_t p) -> Place {
    switch (p) {
      case 0: return {-0.25f, 0.33f, 0.5f, 0.4f, -0.02f};    // torso: the shoulders
      case 3: return {-0.12f, 0.55f, 0.24f, 0.32f, 0.05f};   // head
      case 4: return {-0.06f, 0.45f, 0.12f, 0.15f, -0.01f};  // neck
      case 7:
      case 8: return {-0.14f, 0.6f, 0.28f, 0.32f, -0.03f};   // hair
      case 16: return {-0.08f, 0.74f, 0.16f, 0.04f, 0.06f};  // eye whites
      case 17: return {-0.05f, 0.745f, 0.1f, 0.03f, 0.07f};  // pupils
      case 18: return {-0.05f, 0.61f, 0.1f, 0.04f, 0.06f};   // mouth
      case 19: return {-0.09f, 0.79f, 0.18f, 0.03f, 0.06f};  // brows
      default: return {-0.1f, 0.4f, 0.2f, 0.2f, -0.2f};      // out of sight behind
    }
  };
  for (std::size_t p = 0; p < spec.parts.size(); ++p) {
    const auto& part = spec.parts[p];
    const Place place = place_of(p);
    for (std::uint32_t v = 0; v < part.vertex_count; ++v) {
      auto& pos = spec.positions[part.first_vertex + v].xyz;
      const float across = pos[0] - 0.1f * static_cast<float>(p);  // 0 ... 1
      const float up = pos[1];                                     // 1 at the top row
      pos = {place.x + across * place.width, place.y + up * place.height, place.z};
      spec.feminine_positions[part.first_vertex + v].xyz = {0, 0, 0};
      spec.feminine_normals[part.first_vertex + v] = spec.normals[part.first_vertex + v];
      spec.skin[part.first_vertex + v] = qm_assets::SkinWeights{{3, 0, 0, 0}, {255, 0, 0, 0}};
    }
  }
  return spec;
}

const std::filesystem::path& fixture_folder() {
  static const std::filesystem::path dir = [] {
    const auto d =
        std::filesystem::temp_directory_path() / ("qm_portrait_gpu_" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    qm_cooked::write_cooked_folder(
        d, qm_cooked::CookedFolder{
               .assets = {{"character:body-v2", "character",
                           qm_cooked::character_file(head_character()), ""},
                          {"catalogue:world", "catalogue",
                           qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()), ""}}});
    return d;
  }();
  return dir;
}

// ---------------------------------------------------------------------------------------------
// The fixture

class PortraitGpuTest : public RenderGpuTest {
 protected:
  std::unique_ptr<PortraitRenderer> make(const std::filesystem::path& folder = fixture_folder()) {
    auto made = PortraitRenderer::create(device_, source_, folder, {}, [this] { return now_; });
    if (!made) {
      ADD_FAILURE() << made.error().fmt();
      return nullptr;
    }
    return std::move(*made);
  }

  void ask(std::optional<PortraitSpeaker> speaker, bool keep = true) {
    const std::lock_guard lock(source_->mutex);
    source_->request = {.speaker = std::move(speaker), .keep_subjects = keep};
  }

  static PortraitSpeaker ada_speaking(std::uint32_t size = 64) {
    return PortraitSpeaker{
        .speaker = "ada", .worn = testing::ada(), .expression = "", .size = size, .side = 1};
  }

  std::optional<TextureView> draw(PortraitRenderer& portrait, float advance = 0.0f) {
    now_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<float>(advance));
    CommandEncoder encoder = device_.create_command_encoder();
    auto view = portrait.draw(device_, queue_, encoder);
    submit(encoder);
    return view;
  }

  // The resolved image's stored bytes, row by row.
  std::vector<Rgba> pixels(const PortraitRenderer& portrait) {
    const auto image = portrait.image();
    if (!image) {
      ADD_FAILURE() << "no image";
      return {};
    }
    return images().read(image->create_view({.format = TextureFormat::Rgba8Unorm}));
  }

  std::shared_ptr<PortraitSource> source_ = std::make_shared<PortraitSource>();
  Clock::time_point now_{};
  // Made on first use: the device exists only from SetUp.
  Images& images() {
    if (!images_) images_.emplace(device_);
    return *images_;
  }
  std::optional<Images> images_;
};

// m x v, m column-major.
math::Vec4 apply(const math::Mat4& m, const math::Vec4& v) {
  math::Vec4 out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r] += m[4 * c + r] * v[c];
  }
  return out;
}

int byte(float v) { return static_cast<int>(std::lround(v * 255.0f)); }

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(PortraitGpuTest, ABrokenProgramFailsWithItsShaderError) {
  for (const char* program : {"portrait", "portrait_resolve"}) {
    const auto tables = qm_render::testing::standin_tables_with(program, {"no_such_file"});
    const auto made = PortraitRenderer::create(device_, source_, fixture_folder(), tables);
    ASSERT_FALSE(made) << program;
    EXPECT_NE(made.error().fmt().find("no_such_file"), std::string::npos) << made.error().fmt();
  }
  // The built-in programs build.
  EXPECT_TRUE(make());
}

// ---------------------------------------------------------------------------------------------
// Targets, caches and time

TEST_F(PortraitGpuTest, TargetsFollowTheClampedSizeAndTheViewIsGivenOnce) {
  auto portrait = make(std::filesystem::temp_directory_path() / "qm_portrait_no_such_folder");
  ASSERT_TRUE(portrait);
  LogCapture logs;
  struct Step {
    std::uint32_t size;
    std::uint32_t edge;
    bool view;
  };
  // The first draw gives the view although its build fails.
  for (const Step& s : std::vector<Step>{{0, 64, true},
                                         {10, 64, false},
                                         {5000, 1024, true},
                                         {300, 300, true},
                                         {301, 301, true},
                                         {301, 301, false}}) {
    PortraitSpeaker speaker = ada_speaking(s.size);
    ask(speaker);
    const auto view = draw(*portrait);
    EXPECT_EQ(portrait->edge(), s.edge) << s.size;
    EXPECT_EQ(view.has_value(), s.view) << s.size;
    if (view) {
      EXPECT_EQ(view->format(), TextureFormat::Rgba8Unorm);
    }
  }
  // The missing folder failed once, for that look; nothing was built.
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the portrait can't dress its speaker"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("speaker=ada"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("character:body-v2 isn't cooked"), std::string::npos) << lines[0];
  EXPECT_EQ(portrait->builds(), 0u);
}

TEST_F(PortraitGpuTest, AFailedLookIsTriedAgainOnlyWhenItChanges) {
  auto portrait = make();
  ASSERT_TRUE(portrait);
  LogCapture logs;
  PortraitSpeaker speaker = ada_speaking();
  speaker.worn.look.skin = "green";
  ask(speaker);
  for (int i = 0; i < 3; ++i) draw(*portrait, 0.01f);
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(portrait->builds(), 0u);
  // Another field of the look: tried again, failing again.
  speaker.worn.equipment = {{"body", "shirt.red"}};
  ask(speaker);
  draw(*portrait, 0.01f);
  draw(*portrait, 0.01f);
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_NE(logs.lines()[1].find("no skin option green"), std::string::npos) << logs.lines()[1];
  speaker.worn.look.skin = "pale";
  ask(speaker);
  draw(*portrait, 0.01f);
  EXPECT_EQ(portrait->builds(), 1u);
  EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(PortraitGpuTest, NoSpeakerDrawsNothingButTimeRunsOn) {
  auto portrait = make();
  ASSERT_TRUE(portrait);
  ask(ada_speaking());
  ASSERT_TRUE(draw(*portrait));
  EXPECT_EQ(portrait->face_time("ada"), 0.0f);
  const auto before = pixels(*portrait);
  ask(std::nullopt);
  EXPECT_FALSE(draw(*portrait, 0.02f));
  const auto after = pixels(*portrait);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(byte(before[i].a), byte(after[i].a)) << i;
    ASSERT_EQ(byte(before[i].r), byte(after[i].r)) << i;
  }
  // The step without a speaker was taken: this one is 0.03 s, not the capped 0.05.
  ask(ada_speaking());
  EXPECT_FALSE(draw(*portrait, 0.03f));
  EXPECT_NEAR(*portrait->face_time("ada"), 0.03f, 1e-4f);
  // A stall advances the face by 0.05 s at most.
  draw(*portrait, 2.0f);
  EXPECT_NEAR(*portrait->face_time("ada"), 0.08f, 1e-4f);
}

TEST_F(PortraitGpuTest, WithoutKeepingSubjectsEveryFrameRebuilds) {
  auto portrait = make();
  ASSERT_TRUE(portrait);
  ask(ada_speaking(), false);
  for (int i = 0; i < 3; ++i) draw(*portrait, 0.01f);
  EXPECT_EQ(portrait->builds(), 3u);
  EXPECT_EQ(portrait->face_time("ada"), 0.01f);  // a fresh entry each frame
  ask(ada_speaking(), true);
  for (int i = 0; i < 3; ++i) draw(*portrait, 0.01f);
  EXPECT_EQ(portrait->builds(), 3u);  // the last frame's entry is kept
}

TEST_F(PortraitGpuTest, AnExpressionChangeKeepsTheEntryAndRestartsTheFace) {
  auto portrait = make();
  ASSERT_TRUE(portrait);
  PortraitSpeaker speaker = ada_speaking();
  ask(speaker);
  draw(*portrait);
  draw(*portrait, 0.04f);
  draw(*portrait, 0.04f);
  EXPECT_NEAR(*portrait->face_time("ada"), 0.08f, 1e-5f);
  speaker.expression = "talk.angry";
  ask(speaker);
  draw(*portrait, 0.04f);
  EXPECT_NEAR(*portrait->face_time("ada"), 0.04f, 1e-5f);
  EXPECT_EQ(portrait->entry_expression("ada"), "talk.angry");
  EXPECT_EQ(portrait->builds(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The camera

TEST_F(PortraitGpuTest, TheCameraTableAndASideOutsideIt) {
  EXPECT_EQ(stage_for(3).eye, (std::array<float, 4>{0, 1.9f, -3, 1}));
  EXPECT_EQ(stage_for(0).eye, (std::array<float, 4>{-0.9f, 1.9f, 2.7f, 1}));
  EXPECT_EQ(stage_for(2).eye, (std::array<float, 4>{0.9f, 1.9f, 2.7f, 1}));
  EXPECT_EQ(stage_for(7).eye, stage_for(1).eye);
  EXPECT_EQ(stage_for(7).view_proj, stage_for(1).view_proj);
  // The target projects to the centre; the depth terms of a 0.01 to 20 m range.
  const auto& m = stage_for(1).view_proj;
  const math::Vec4 centre = apply(m, {0, 1.69f, 0, 1});
  EXPECT_NEAR(centre[0], 0, 1e-6f);
  EXPECT_NEAR(centre[1], 0, 1e-6f);

  auto portrait = make();
  ASSERT_TRUE(portrait);
  PortraitSpeaker speaker = ada_speaking();
  ask(speaker);
  draw(*portrait);
  const auto front = pixels(*portrait);
  LogCapture logs;
  speaker.side = 7;
  ask(speaker);
  draw(*portrait);
  draw(*portrait);
  const auto seven = pixels(*portrait);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("the portrait's side 7 is not 0 to 3; drawing it from the front"),
            std::string::npos)
      << logs.lines()[0];
  ASSERT_EQ(front.size(), seven.size());
  for (std::size_t i = 0; i < front.size(); ++i) {
    ASSERT_EQ(byte(front[i].a), byte(seven[i].a)) << i;
    ASSERT_EQ(byte(front[i].g), byte(seven[i].g)) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// The two programs drawn directly

// The portrait's pipelines over hand-made streams, drawn into a four-sample frame of `edge`
// and resolved.
class PortraitProgramsTest : public PortraitGpuTest {
 protected:
  static constexpr std::uint32_t kEdge = 64;

  void SetUp() override {
    PortraitGpuTest::SetUp();
    stage_layout_ = stage_layout(device_);
    resolve_layout_ = resolve_layout(device_);
    auto p = pipelines::portrait(device_, "portrait", stage_layout_);
    ASSERT_TRUE(p) << p.error().fmt();
    portrait_ = *p;
    auto r = pipelines::portrait_resolve(device_, "portrait_resolve", resolve_layout_);
    ASSERT_TRUE(r) << r.error().fmt();
    resolve_ = *r;
    frame_ = device_.create_texture(
        {.label = "frame",
         .size = {kEdge, kEdge, 1},
         .sample_count = 4,
         .format = TextureFormat::Rgba8UnormSrgb,
         .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    depth_ = device_.create_texture({.label = "depth",
                                     .size = {kEdge, kEdge, 1},
                                     .sample_count = 4,
                                     .format = TextureFormat::Depth32Float,
                                     .usage = TextureUsage::RenderAttachment});
    image_ = device_.create_texture(
        {.label = "image",
         .size = {kEdge, kEdge, 1},
         .format = TextureFormat::Rgba8UnormSrgb,
         .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment,
         .view_formats = {TextureFormat::Rgba8Unorm}});
  }

  // One quad (two triangles) in the plane z = 0 from (x0, y0) to (x1, y1), every vertex `v`.
  void draw_quad(std::array<float, 4> box, const PortraitVertex& v, const Stage& stage) {
    const std::vector<Position> positions{
        {box[0], box[1], 0}, {box[2], box[1], 0}, {box[2], box[3], 0}, {box[0], box[3], 0}};
    const std::vector<PortraitVertex> vertices(4, v);
    const std::vector<std::uint32_t> indices{0, 1, 2, 0, 2, 3};
    const std::vector<float> rows{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};  // joint 0: identity
    Buffer stage_buffer = buffer_with(std::as_bytes(std::span(&stage, 1)), BufferUsage::Uniform);
    Buffer palette = buffer_of(rows, BufferUsage::Storage);
    BindGroup group = device_.create_bind_group(
        {.layout = stage_layout_,
         .entries = {{0, BufferBinding{stage_buffer}}, {1, BufferBinding{palette}}}});
    Buffer p = buffer_of(positions, BufferUsage::Vertex);
    Buffer vb = buffer_of(vertices, BufferUsage::Vertex);
    Buffer ib = buffer_of(indices, BufferUsage::Index);
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.color_attachments = {RenderPassColorAttachment{.view = frame_.create_view()}},
         .depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = depth_.create_view(),
                                                                      .depth_clear_value = 1}});
    pass.set_pipeline(portrait_);
    pass.set_bind_group(0, group);
    pass.set_vertex_buffer(0, p);
    pass.set_vertex_buffer(1, vb);
    pass.set_index_buffer(ib, IndexFormat::Uint32);
    pass.draw_indexed(6);
    pass.end();
    submit(encoder);
  }

  // Resolves the frame and reads the image's stored bytes.
  std::vector<Rgba> resolved() {
    BindGroup group = device_.create_bind_group(
        {.layout = resolve_layout_, .entries = {{0, frame_.create_view()}}});
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.color_attachments = {RenderPassColorAttachment{.view = image_.create_view()}}});
    pass.set_pipeline(resolve_);
    pass.set_bind_group(0, group);
    pass.draw(3);
    pass.end();
    submit(encoder);
    return images().read(image_.create_view({.format = TextureFormat::Rgba8Unorm}));
  }

  BindGroupLayout stage_layout_, resolve_layout_;
  RenderPipeline portrait_, resolve_;
  Texture frame_, depth_, image_;
};

float encode_srgb(float c) {
  c = std::clamp(c, 0.0f, 1.0f);
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}
float decode_srgb(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

using V3 = std::array<float, 3>;
V3 aces(V3 colour) {
  const auto dot = [](V3 a, V3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  V3 c{};
  for (int k = 0; k < 3; ++k) c[k] = colour[k] * (1.05f / 0.6f);
  const V3 x{dot({0.59719f, 0.35458f, 0.04823f}, c), dot({0.07600f, 0.90834f, 0.01566f}, c),
             dot({0.02840f, 0.13383f, 0.83777f}, c)};
  V3 y{};
  for (int k = 0; k < 3; ++k) {
    const float a = x[k] * (x[k] + 0.0245786f) - 0.000090537f;
    const float b = x[k] * (0.983729f * x[k] + 0.4329510f) + 0.238081f;
    y[k] = a / b;
  }
  const V3 out{dot({1.60475f, -0.53108f, -0.07367f}, y), dot({-0.10208f, 1.10813f, -0.00605f}, y),
               dot({-0.00327f, -0.07276f, 1.07602f}, y)};
  return {std::clamp(out[0], 0.0f, 1.0f), std::clamp(out[1], 0.0f, 1.0f),
          std::clamp(out[2], 0.0f, 1.0f)};
}

TEST_F(PortraitProgramsTest, AnUnlitWhiteSurfaceIsAcesOfOne) {
  const PortraitVertex white{.normal = qm_assets::encode_octahedral_normal(0, 0, 1),
                             .weights = {255, 0, 0, 0},
                             .albedo = {1, 1, 1, 1},
                             .surface = {0.5f, 0, 0, 1}};
  // The whole window at side 1, tilted: a quad larger than the view.
  draw_quad({-1, 1, 1, 3}, white, stage_for(1));
  const auto image = resolved();
  const int expected = byte(encode_srgb(aces({1, 1, 1})[0]));
  for (std::uint32_t y = 0; y < kEdge * 7 / 10; ++y) {
    for (std::uint32_t x = 0; x < kEdge; ++x) {
      const Rgba p = image[y * kEdge + x];
      ASSERT_EQ(byte(p.r), expected) << x << "," << y;
      ASSERT_EQ(byte(p.g), expected) << x << "," << y;
      ASSERT_EQ(byte(p.b), expected) << x << "," << y;
      ASSERT_EQ(byte(p.a), 255) << x << "," << y;
    }
  }
}

TEST_F(PortraitProgramsTest, ALitPixelMatchesTheStudioLightsOnTheCpu) {
  const V3 key = [] {
    const float l = std::sqrt(9.0f + 25.0f + 16.0f);
    return V3{-3 / l, 5 / l, 4 / l};
  }();
  const V3 albedo{0.6f, 0.4f, 0.3f};
  const float roughness = 0.6f, metallic = 0.1f;
  const PortraitVertex lit{.normal = qm_assets::encode_octahedral_normal(key[0], key[1], key[2]),
                           .weights = {255, 0, 0, 0},
                           .albedo = {albedo[0], albedo[1], albedo[2], 1},
                           .surface = {roughness, metallic, 0, 0}};
  const Stage stage = stage_for(1);
  draw_quad({-1, 1, 1, 3}, lit, stage);
  const auto image = resolved();

  // The centre pixel's ray meets z = 0 where the quad is: find that point.
  const std::uint32_t px = kEdge / 2, py = kEdge / 4;
  const float nx = (static_cast<float>(px) + 0.5f) / kEdge * 2 - 1;
  const float ny = 1 - (static_cast<float>(py) + 0.5f) / kEdge * 2;
  const math::Mat4 inverse = math::mat4_inverse(stage.view_proj);
  const math::Vec4 a = apply(inverse, {nx, ny, 0, 1});
  const math::Vec4 b = apply(inverse, {nx, ny, 1, 1});
  const float s = a[2] / (a[2] - b[2]);
  const V3 world{a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1]), 0};

  // The decoded normal is what the shader sees.
  const auto dot = [](V3 u, V3 v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
  const auto normalise = [&](V3 u) {
    const float l = std::sqrt(dot(u, u));
    return V3{u[0] / l, u[1] / l, u[2] / l};
  };
  const auto sat = [](float x) { return std::clamp(x, 0.0f, 1.0f); };
  const V3 n = key;
  const V3 v =
      normalise({stage.eye[0] - world[0], stage.eye[1] - world[1], stage.eye[2] - world[2]});
  const float alpha = roughness * roughness, a2 = alpha * alpha;
  V3 diffuse{}, f0{};
  for (int k = 0; k < 3; ++k) {
    diffuse[k] = albedo[k] * (1 - metallic) / std::numbers::pi_v<float>;
    f0[k] = 0.04f + (albedo[k] - 0.04f) * metallic;
  }
  const auto srgb = [&](float r, float g, float bl) {
    return V3{decode_srgb(r / 255), decode_srgb(g / 255), decode_srgb(bl / 255)};
  };
  V3 lit_colour{};
  const auto light = [&](V3 l, V3 colour) {
    const V3 h = normalise({v[0] + l[0], v[1] + l[1], v[2] + l[2]});
    const float nl = sat(dot(n, l)), nv = sat(dot(n, v)), nh = sat(dot(n, h)), vh = sat(dot(v, h));
    const float gv = nl * std::sqrt(a2 + (1 - a2) * nv * nv);
    const float gl = nv * std::sqrt(a2 + (1 - a2) * nl * nl);
    const float vis = 0.5f / std::max(gv + gl, 1e-6f);
    const float d = nh * nh * (a2 - 1) + 1;
    const float dist = a2 / (std::numbers::pi_v<float> * d * d);
    for (int k = 0; k < 3; ++k) {
      const float fresnel = f0[k] + (1 - f0[k]) * std::pow(1 - vh, 5.0f);
      lit_colour[k] += colour[k] * nl * (diffuse[k] + fresnel * vis * dist);
    }
  };
  V3 key_colour = srgb(255, 240, 217), fill_colour = srgb(180, 205, 221);
  for (int k = 0; k < 3; ++k) {
    key_colour[k] *= 2.4f;
    fill_colour[k] *= 1.1f;
  }
  light(key, key_colour);
  const float fl = std::sqrt(9.0f + 4.0f + 4.0f);
  light({3 / fl, 2 / fl, -2 / fl}, fill_colour);
  const V3 ground = srgb(185, 170, 145), sky = srgb(255, 243, 223), base = srgb(234, 220, 198);
  const float up = 0.5f * n[1] + 0.5f;
  for (int k = 0; k < 3; ++k) {
    const float hemisphere = (ground[k] + (sky[k] - ground[k]) * up) * 2.15f;
    lit_colour[k] += (hemisphere + base[k] * 0.32f) * diffuse[k];
  }
  const V3 expected = aces(lit_colour);
  const Rgba p = image[py * kEdge + px];
  EXPECT_NEAR(p.r * 255, encode_srgb(expected[0]) * 255, 2.0f);
  EXPECT_NEAR(p.g * 255, encode_srgb(expected[1]) * 255, 2.0f);
  EXPECT_NEAR(p.b * 255, encode_srgb(expected[2]) * 255, 2.0f);
  EXPECT_EQ(byte(p.a), 255);
}

TEST_F(PortraitProgramsTest, TheResolveKeepsStraightAlphaAndFadesTheBottom) {
  // A white right half on two of the four samples.
  const char* kWhite = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let corners = array(vec2f(0.0, -1.0), vec2f(1.0, -1.0), vec2f(1.0, 1.0),
                      vec2f(0.0, -1.0), vec2f(1.0, 1.0), vec2f(0.0, 1.0));
  return vec4f(corners[i], 0.5, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return vec4f(1.0); }
)";
  ShaderModule module = device_.create_shader_module({.source = WgslSource{kWhite}});
  RenderPipeline white = device_.create_render_pipeline(
      {.layout = device_.create_pipeline_layout({}),
       .vertex = {.module = module, .entry_point = "vs"},
       .multisample = {.count = 4, .mask = 0b0011},
       .fragment = FragmentState{.module = module,
                                 .entry_point = "fs",
                                 .targets = {{.format = TextureFormat::Rgba8UnormSrgb}}}});
  CommandEncoder encoder = device_.create_command_encoder();
  RenderPassEncoder pass = encoder.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = frame_.create_view()}}});
  pass.set_pipeline(white);
  pass.draw(6);
  pass.end();
  submit(encoder);

  const auto image = resolved();
  const auto smoothstep = [](float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
  };
  for (std::uint32_t y = 0; y < kEdge; ++y) {
    const float fade = 1 - smoothstep(0.72f, 0.93f, (static_cast<float>(y) + 0.5f) / kEdge);
    for (std::uint32_t x = 0; x < kEdge; ++x) {
      const Rgba p = image[y * kEdge + x];
      if (x < kEdge / 2) {
        ASSERT_EQ(byte(p.r) + byte(p.g) + byte(p.b) + byte(p.a), 0) << x << "," << y;
        continue;
      }
      ASSERT_EQ(byte(p.r), 255) << x << "," << y;
      if (fade == 1.0f) {
        // Exact in the top rows: half of 255, as the unorm store rounds it.
        ASSERT_NEAR(byte(p.a), 127.5f, 0.5f) << x << "," << y;
      } else {
        ASSERT_NEAR(p.a * 255, 0.5f * fade * 255, 1.0f) << x << "," << y;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// End to end

TEST_F(PortraitGpuTest, TheFixtureSpeakerDrawnAndWrittenAsAStill) {
  auto portrait = make();
  ASSERT_TRUE(portrait);
  ask(ada_speaking(128));
  ASSERT_TRUE(draw(*portrait));
  draw(*portrait, 0.05f);
  const auto image = pixels(*portrait);
  ASSERT_EQ(image.size(), 128u * 128u);
  std::vector<std::byte> bytes;
  for (const Rgba& p : image) {
    for (const float c : {p.r, p.g, p.b, p.a}) bytes.push_back(static_cast<std::byte>(byte(c)));
  }
  qm_render::testing::write_still_bytes("portrait", 128, 128, bytes);
  for (const std::uint32_t at : {0u, 127u, 127u * 128u, 128u * 128u - 1}) {
    EXPECT_EQ(byte(image[at].a), 0) << at;
  }
  EXPECT_EQ(byte(image[64 * 128 + 64].a), 255);
}

}  // namespace
}  // namespace qm_render::portrait
