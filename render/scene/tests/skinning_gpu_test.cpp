#include "render/scene/skinning.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "assets/mesh.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tests/skin_reference.hpp"
#include "render/tests/render_gpu.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::scene;

using qm_render::testing::Matrix;
using qm_render::testing::skin_on_cpu;
using qm_render::testing::source_words;
using qm_render::testing::SourceVertex;
using qm_render::testing::Vec3;

class SkinningGpuTest : public qm_render::testing::RenderGpuTest {
 protected:
  void SetUp() override {
    qm_render::testing::RenderGpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
    stores_.emplace(device_, queue_);
    palette_ = qm_render::testing::random_palette(8, 7);
    sources_ = qm_render::testing::random_sources(160, 4, 7);
    sources_[70].weights = {0, 0, 0, 0};
    words_ = source_words(sources_);
  }
  void TearDown() override {
    device_.poll(qm_gpu::PollType::Wait);
    stores_.reset();
    qm_render::testing::RenderGpuTest::TearDown();
  }

  Stores& stores() { return *stores_; }

  Skinning make_skinning(std::uint32_t width = 0) {
    auto skinning = Skinning::create(device_, queue_, width);
    EXPECT_TRUE(skinning) << (skinning ? "" : skinning.error().fmt());
    Skinning s = std::move(skinning.value());
    const auto bytes = std::as_bytes(std::span(words_));
    EXPECT_TRUE(s.sources.reserve(device_, queue_, bytes.size(), true));
    queue_.write_buffer(s.sources.buffer(), 0, bytes);
    std::vector<float> rows;
    for (const Matrix& m : palette_)
      for (const auto& row : m) rows.insert(rows.end(), row.begin(), row.end());
    EXPECT_TRUE(s.palettes.reserve(device_, queue_, rows.size() * 4, false));
    queue_.write_buffer(s.palettes.buffer(), 0, std::as_bytes(std::span(rows)));
    return s;
  }

  // Positions and normals of `vertices` vertices, filled with a pattern no skinning writes.
  void fill_targets(std::uint32_t vertices) {
    ASSERT_TRUE(stores().ensure(StoreKind::Positions, std::uint64_t{vertices} * 12));
    ASSERT_TRUE(stores().ensure(StoreKind::Normals, std::uint64_t{vertices} * 4));
    const std::vector<std::uint32_t> junk(std::size_t{vertices} * 3, kJunk);
    stores().write_records(StoreKind::Positions, 0, std::span<const std::uint32_t>(junk));
    stores().write_records(StoreKind::Normals, 0,
                           std::span<const std::uint32_t>(junk).first(vertices));
    stores().flush();
  }

  void run(Skinning& skinning, std::span<SkinJob> jobs,
           const qm_gpu::PassTimestampWrites* writes = nullptr) {
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
    skinning.dispatch(encoder, stores(), jobs, writes);
    submit(encoder);
  }

  std::vector<std::uint32_t> words(StoreKind kind, std::uint64_t count) {
    const auto bytes = read_buffer(stores().buffer(kind), 0, count * 4);
    std::vector<std::uint32_t> out(count);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }

  // Every vertex of the jobs against the CPU's skinning; everything else kept its pattern.
  void expect_skinned(std::span<const SkinJob> jobs, std::uint32_t vertices) {
    const auto positions = words(StoreKind::Positions, std::uint64_t{vertices} * 3);
    const auto normals = words(StoreKind::Normals, vertices);
    std::vector<bool> position_written(vertices), normal_written(vertices);
    for (const SkinJob& job : jobs) {
      for (std::uint32_t v = 0; v < job.count; ++v) {
        SCOPED_TRACE(::testing::Message() << "job at " << job.target_base << ", vertex " << v);
        const auto [p, n] =
            skin_on_cpu(&words_[(job.source_base + v) * 6], palette_, job.palette_base);
        const std::uint32_t out = job.positions_base + v;
        position_written[out] = true;
        for (std::uint32_t c = 0; c < 3; ++c)
          EXPECT_NEAR(std::bit_cast<float>(positions[out * 3 + c]), p[c], 1e-5f);
        if (job.normals == 0) continue;
        normal_written[job.target_base + v] = true;
        const std::uint32_t word = normals[job.target_base + v];
        const float l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (l == 0) {
          EXPECT_EQ(word, 0u);
          continue;
        }
        const Vec3 got = qm_assets::decode_octahedral_normal(word);
        for (std::uint32_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], n[c] / l, 1e-3f);
      }
    }
    for (std::uint32_t v = 0; v < vertices; ++v) {
      if (!position_written[v]) {
        for (std::uint32_t c = 0; c < 3; ++c) EXPECT_EQ(positions[v * 3 + c], kJunk) << v;
      }
      if (!normal_written[v]) {
        EXPECT_EQ(normals[v], kJunk) << v;
      }
    }
  }

  static constexpr std::uint32_t kJunk = 0x7FBADBAD;
  std::optional<Stores> stores_;
  std::vector<Matrix> palette_;
  std::vector<SourceVertex> sources_;
  std::vector<std::uint32_t> words_;  // the sources as the program reads them
};

TEST_F(SkinningGpuTest, JobsAreLaidEndToEndAndSkinnedAsOnTheCpu) {
  // Full width, and two workgroups a row (the second dispatch dimension).
  for (const std::uint32_t width : {0u, 2u}) {
    SCOPED_TRACE(::testing::Message() << "width " << width);
    Skinning skinning = make_skinning(width);
    fill_targets(300);
    std::vector<SkinJob> jobs = {
        {.source_base = 0,
         .target_base = 10,
         .count = 64,
         .palette_base = 0,
         .positions_base = 10,
         .normals = 1},
        {.source_base = 64,
         .target_base = 100,
         .count = 65,
         .palette_base = 4,
         .positions_base = 100,
         .normals = 1},
        {.source_base = 0,
         .target_base = 250,
         .count = 0,
         .palette_base = 0,
         .positions_base = 250,
         .normals = 1},
    };
    run(skinning, jobs);
    EXPECT_EQ(jobs[0].first_group, 0u);
    EXPECT_EQ(jobs[1].first_group, 1u);
    EXPECT_EQ(jobs[2].first_group, 3u);
    expect_skinned(jobs, 300);
  }
}

TEST_F(SkinningGpuTest, AJobWithoutNormalsWritesPositionsOnlyAtItsPositionsBase) {
  Skinning skinning = make_skinning();
  fill_targets(200);
  // The second half of a doubled run of 40 vertices at 20.
  std::vector<SkinJob> jobs = {{.source_base = 60,
                                .target_base = 20,
                                .count = 40,
                                .palette_base = 4,
                                .positions_base = 60,
                                .normals = 0}};
  run(skinning, jobs);
  expect_skinned(jobs, 200);
  // Vertex 70 of the sources has four zero weights.
  const auto positions = words(StoreKind::Positions, 200 * 3);
  for (std::uint32_t c = 0; c < 3; ++c)
    EXPECT_EQ(std::bit_cast<float>(positions[70 * 3 + c]), 0.0f);
}

TEST_F(SkinningGpuTest, AReplacedPositionsStoreIsBoundAtTheNextDispatch) {
  Skinning skinning = make_skinning();
  fill_targets(100);
  std::vector<SkinJob> jobs = {{.source_base = 0,
                                .target_base = 0,
                                .count = 50,
                                .palette_base = 0,
                                .positions_base = 0,
                                .normals = 1}};
  run(skinning, jobs);
  const qm_gpu::Buffer old = stores().buffer(StoreKind::Positions);
  const std::uint64_t growths = stores().growths();
  fill_targets(100000);
  ASSERT_NE(stores().growths(), growths);
  ASSERT_FALSE(stores().buffer(StoreKind::Positions) == old);
  run(skinning, jobs);
  expect_skinned(jobs, 100);
}

TEST_F(SkinningGpuTest, NoJobsWriteNothingButThePassIsTimed) {
  ASSERT_TRUE(device_.features().contains(qm_gpu::Feature::TimestampQuery));
  Skinning skinning = make_skinning();
  fill_targets(64);
  const qm_gpu::QuerySet queries = device_.create_query_set({.label = "skinning", .count = 2});
  const qm_gpu::PassTimestampWrites writes{
      .query_set = queries, .beginning_of_pass_write_index = 0, .end_of_pass_write_index = 1};
  const qm_gpu::Buffer resolved = device_.create_buffer(
      {.label = "skinning times",
       .size = 16,
       .usage = qm_gpu::BufferUsage::QueryResolve | qm_gpu::BufferUsage::CopySrc});
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
  skinning.dispatch(encoder, stores(), {}, &writes);
  encoder.resolve_query_set(queries, 0, 2, resolved, 0);
  submit(encoder);
  std::array<std::uint64_t, 2> times{};
  std::memcpy(times.data(), read_buffer(resolved, 0, 16).data(), 16);
  EXPECT_GT(times[0], 0u);
  EXPECT_GE(times[1], times[0]);
  expect_skinned({}, 64);
}

}  // namespace
