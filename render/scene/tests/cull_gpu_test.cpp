#include "render/scene/cull.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/scene/cull_cpu.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tests/cull_world.hpp"
#include "render/tests/render_gpu.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::scene;
using qm_render::testing::camera_at;
using qm_render::testing::CullWorld;
using qm_render::testing::ortho_view_proj;
using qm_render::testing::placed;
using Counts = std::array<std::uint32_t, COUNT_WORDS>;

class CullGpuTest : public qm_render::testing::RenderGpuTest {
 protected:
  void SetUp() override {
    qm_render::testing::RenderGpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
    stores_.emplace(device_, queue_);
  }
  void TearDown() override {
    device_.poll(qm_gpu::PollType::Wait);
    stores_.reset();
    qm_render::testing::RenderGpuTest::TearDown();
  }

  Stores& stores() { return *stores_; }

  // Everything the cull reads, in the stores; the shadow stores sized for four cascades.
  void upload(CullWorld& w) {
    w.instances.upload_motions(stores());
    w.refresh();
    ASSERT_TRUE(w.list.upload(stores(), 0, 0));
    ASSERT_TRUE(stores().ensure(StoreKind::Origins, w.origins.size() * 16));
    stores().write_records(StoreKind::Origins, 0, std::span<const std::array<float, 4>>(w.origins));
    const std::uint64_t candidates = std::max<std::size_t>(w.list.candidates().size(), 1);
    ASSERT_TRUE(stores().ensure(StoreKind::ShadowIndirectArgs,
                                std::max<std::uint64_t>(w.list.args_slots(), 1) * 80));
    ASSERT_TRUE(stores().ensure(StoreKind::ShadowDraws, candidates * 32));
    ASSERT_TRUE(stores().ensure(StoreKind::ShadowCullCounts, 1408));
    stores().flush();
  }

  Cull make_cull(bool shadow, std::size_t views, std::uint32_t width = 0) {
    auto cull = Cull::create(device_, shadow, views, width);
    EXPECT_TRUE(cull) << (cull ? "" : cull.error().fmt());
    return std::move(cull.value());
  }

  template <class T>
  std::vector<T> read(StoreKind kind, std::uint64_t first, std::uint64_t count) {
    stores().flush();
    if (count == 0) return {};
    const auto bytes = read_buffer(stores().buffer(kind), first * sizeof(T), count * sizeof(T));
    std::vector<T> out(count);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  Counts counts(StoreKind kind, std::uint32_t base_words) {
    const auto words = read<std::uint32_t>(kind, 0, base_words + COUNT_WORDS);
    Counts out{};
    std::copy(words.begin() + base_words, words.end(), out.begin());
    return out;
  }

  std::optional<Stores> stores_;
};

// Compares a GPU cull's outputs with the CPU's: args and counts exactly, visible draws as
// multisets within each drawn key's run.
void expect_same(const cull::CpuCull& cpu, const CullParams& p,
                 const std::vector<IndexedArgs>& gpu_args, const std::vector<GpuDraw>& gpu_draws,
                 const Counts& gpu_counts, bool whole_runs, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(gpu_counts, cpu.counts);
  ASSERT_EQ(gpu_args.size(), cpu.args.size());
  for (std::uint32_t slot = 0; slot < cpu.args.size(); ++slot) {
    // Without the clear, slots past a batch's count keep older bytes.
    if (!whole_runs && cpu.args[slot].instance_count == 0) continue;
    ASSERT_EQ(gpu_args[slot], cpu.args[slot]) << "slot " << slot;
    const IndexedArgs& a = cpu.args[slot];
    if (a.instance_count == 0) continue;
    const std::uint32_t first = a.first_instance - p.visible_base;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> g, c;
    for (std::uint32_t i = first; i < first + a.instance_count; ++i) {
      g.emplace_back(gpu_draws[i].instance, gpu_draws[i].material);
      c.emplace_back(cpu.draws[i].instance, cpu.draws[i].material);
    }
    std::sort(g.begin(), g.end());
    std::sort(c.begin(), c.end());
    EXPECT_EQ(g, c) << "slot " << slot;
  }
}

// True when a decision of `p` about the instance lies within 1e-4 (relative) of its
// threshold, where single-precision differences between the CPU and the GPU could flip it.
bool borderline(const CullParams& p, const GpuInstance& r, const std::array<float, 4>& o,
                const GpuMesh& mesh) {
  const auto near = [](float value, float threshold) {
    return std::abs(value - threshold) <= 1e-4f * std::max(1.0f, std::abs(threshold));
  };
  const float x = r.rows[0][3] + o[0], y = r.rows[1][3] + o[1], z = r.rows[2][3] + o[2];
  if (p.focus[3] > 0 && r.reach < UNBOUNDED_REACH &&
      near(std::hypot(x - p.focus[0], z - p.focus[2]), r.reach * p.focus[3]))
    return true;
  if (p.range[3] > 0 &&
      near(std::sqrt((x - p.range[0]) * (x - p.range[0]) + (y - p.range[1]) * (y - p.range[1]) +
                     (z - p.range[2]) * (z - p.range[2])),
           p.range[3]))
    return true;
  const cull::Sphere s = cull::instance_sphere(r, o, mesh);
  for (const Plane& plane : p.planes)
    if (near(plane[0] * s.centre[0] + plane[1] * s.centre[1] + plane[2] * s.centre[2] + plane[3],
             -s.radius))
      return true;
  float d = 1;
  if (p.orthographic == 0) {
    const float dx = s.centre[0] - p.eye[0], dy = s.centre[1] - p.eye[1],
                dz = s.centre[2] - p.eye[2];
    d = std::max(std::sqrt(dx * dx + dy * dy + dz * dz) - s.radius, p.near);
    if (near(std::sqrt(dx * dx + dy * dy + dz * dz) - s.radius, p.near)) return true;
  }
  for (std::uint32_t l = 1; l < std::min(mesh.lod_count, 8u); ++l)
    if (near(mesh.lod_errors[l] * s.scale * p.eye[3] / d, p.lod_pixels)) return true;
  return false;
}

// A random scene: meshes of one to eight levels (some with depth-only levels), submeshes
// with empty levels, instances with rotations, scales, origins, reaches and flags.
void random_scene(Stores& stores, CullWorld& w, std::mt19937& random, std::uint32_t instances) {
  const auto uniform = [&](float a, float b) {
    return std::uniform_real_distribution<float>(a, b)(random);
  };
  std::vector<std::uint32_t> meshes;
  for (std::uint32_t m = 0; m < 10; ++m) {
    const std::uint32_t submeshes = 1 + random() % 3;
    const float half = uniform(0.3f, 2.0f);
    if (m % 3 == 2) {
      std::vector<float> errors = {0};
      for (std::uint32_t l = 1, n = 2 + random() % 4; l < n; ++l)
        errors.push_back(0.01f * static_cast<float>(1u << l));
      meshes.push_back(w.add_merged(stores, submeshes, errors, 3 * (1 + random() % 4), half));
      continue;
    }
    const std::uint32_t levels = 1 + random() % 8;
    std::vector<float> errors;
    std::vector<std::vector<std::uint32_t>> counts;
    for (std::uint32_t l = 0; l < levels; ++l) {
      errors.push_back(l == 0 ? 0 : 0.004f * static_cast<float>(1u << l));
      std::vector<std::uint32_t> level;
      for (std::uint32_t s = 0; s < submeshes; ++s)
        level.push_back(random() % 5 == 0 ? 0 : 3 * (1 + random() % 8));
      counts.push_back(level);
    }
    meshes.push_back(w.add_mesh(stores, submeshes, errors, counts, half));
  }
  GpuMaterial blend, sided, cutout, unlit, leaf;
  blend.alpha_mode = 2;
  sided.flags = MATERIAL_DOUBLE_SIDED;
  cutout.alpha_mode = 1;
  unlit.flags = MATERIAL_UNLIT;
  leaf.tint_key = draws::KEY_LEAF;
  const std::uint32_t base = w.add_materials(
      stores, {GpuMaterial{}, blend, sided, cutout, unlit, leaf, GpuMaterial{}, blend});
  w.origins = {{0, 0, 0, 0}, {5, 0, -3, 0}, {-4, 1, 2, 0}};
  std::vector<GpuInstance> records;
  for (std::uint32_t i = 0; i < instances; ++i) {
    const float angle = uniform(0, 6.2831853f), scale = uniform(0.5f, 2.0f);
    const float c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    GpuInstance r;
    r.rows = {{{c, 0, s, uniform(-30, 30)},
               {0, scale * uniform(0.7f, 1.3f), 0, uniform(-2, 2)},
               {-s, 0, c, uniform(-30, 30)}}};
    r.mesh = meshes[random() % meshes.size()];
    r.material_base = base + random() % 6;
    r.origin = random() % 3;
    r.reach = random() % 4 == 0 ? UNBOUNDED_REACH : uniform(3, 40);
    std::uint32_t flags = 0;
    if (random() % 10 == 0) flags |= instance_flags::HIDDEN;
    if (random() % 10 < 6) flags |= instance_flags::CASTS_SHADOW;
    if (random() % 7 == 0) flags |= instance_flags::CHARACTER;
    if (random() % 10 == 0) flags |= instance_flags::UNLIT;
    if (random() % 20 == 0) flags |= instance_flags::VOID;
    r.flags = flags;
    records.push_back(r);
  }
  w.instances.insert(records);
}

struct Views {
  CullParams camera, cascade, casters;
};

Views views_of(const DrawList& list) {
  CullCamera camera = camera_at({0, 15, 40}, {0, 0, 0});
  camera.focus = {0, 0, 0, 1.2f};
  const auto ortho = ortho_view_proj({10, 60, 10}, {0, 0, 0}, 35, 150);
  return Views{CullParams::for_camera(camera, 1.5f, list),
               CullParams::for_cascade(ortho, 4.0f, 1.5f, list, 1, camera.focus),
               CullParams::for_casters(ortho, 4.0f, 1.5f, list, 1, {0, 0, 0, 45})};
}

TEST_F(CullGpuTest, GpuAndCpuCullsAgreeOnRandomScenes) {
  Cull main = make_cull(false, 1);
  Cull cascades = make_cull(true, 4);
  Cull casters = make_cull(true, 4);
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    for (const bool clear : {true, false}) {
      SCOPED_TRACE(fmt::format("seed {} clear {}", seed, clear));
      std::mt19937 random(seed);
      CullWorld w;
      random_scene(stores(), w, random, 700);
      w.refresh();
      // Hide the instances a view would decide too close to call.
      Views v = views_of(w.list);
      std::vector<std::uint32_t> too_close;
      for (std::uint32_t d = 0; d < w.instances.count(); ++d) {
        const GpuInstance& r = w.instances.records()[d];
        const GpuMesh& mesh = w.geometry.row(r.mesh)->mesh;
        const auto o = w.origins[r.origin];
        for (const CullParams* p : {&v.camera, &v.cascade, &v.casters})
          if (borderline(*p, r, o, mesh)) too_close.push_back(w.instances.back()[d]);
      }
      std::vector<Visibility> hide;
      for (std::uint32_t h : too_close) hide.push_back({h, true});
      w.instances.set_hidden(hide);
      upload(w);
      v = views_of(w.list);
      ASSERT_GT(v.casters.candidate_base, 0u);
      ASSERT_LT(v.casters.candidate_base, v.casters.candidate_count);

      // Stale bytes where the runs would not be cleared.
      const std::vector<std::uint32_t> junk(w.list.args_slots() * 5, 0xDEADBEEF);
      stores().write_records(StoreKind::IndirectArgs, 0, std::span<const std::uint32_t>(junk));
      stores().flush();

      main.write_params(queue_, 0, v.camera);
      cascades.write_params(queue_, 1, v.cascade);
      casters.write_params(queue_, 1, v.casters);
      qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
      main.record(device_, encoder, stores(), 0, clear, nullptr);
      cascades.record(device_, encoder, stores(), 1, clear, nullptr);
      // The cascade's outputs, before the casters' cull clears and reuses the region.
      const std::uint64_t slots = w.list.args_slots(), count = w.list.candidates().size();
      qm_gpu::Buffer snapshot = device_.create_buffer(
          {.label = "cascade outputs",
           .size = slots * 20 + count * 8 + 176,
           .usage = qm_gpu::BufferUsage::CopySrc | qm_gpu::BufferUsage::CopyDst});
      encoder.copy_buffer_to_buffer(stores().buffer(StoreKind::ShadowIndirectArgs), slots * 20,
                                    snapshot, 0, slots * 20);
      encoder.copy_buffer_to_buffer(stores().buffer(StoreKind::ShadowDraws), count * 8, snapshot,
                                    slots * 20, count * 8);
      encoder.copy_buffer_to_buffer(stores().buffer(StoreKind::ShadowCullCounts), 44 * 4, snapshot,
                                    slots * 20 + count * 8, 176);
      casters.record(device_, encoder, stores(), 1, clear, nullptr);
      submit(encoder);

      const auto cpu = [&](const CullParams& p) {
        return cull::cpu_args(p, w.list, w.instances.records(), w.origins, w.geometry);
      };
      expect_same(cpu(v.camera), v.camera, read<IndexedArgs>(StoreKind::IndirectArgs, 0, slots),
                  read<GpuDraw>(StoreKind::Draws, 0, count), counts(StoreKind::CullCounts, 0),
                  clear, "camera");
      const auto cascade_bytes = read_buffer(snapshot, 0, snapshot.size());
      std::vector<IndexedArgs> cascade_args(slots);
      std::vector<GpuDraw> cascade_draws(count + 1);
      Counts cascade_counts{};
      std::memcpy(cascade_args.data(), cascade_bytes.data(), slots * 20);
      std::memcpy(cascade_draws.data(), cascade_bytes.data() + slots * 20, count * 8);
      std::memcpy(cascade_counts.data(), cascade_bytes.data() + slots * 20 + count * 8, 176);
      // The cascade's visible list starts at its base: entry i is draw visible_base + i.
      CullParams cascade_local = v.cascade;
      cascade_local.visible_base = 0;
      cull::CpuCull expected_cascade = cpu(v.cascade);
      for (IndexedArgs& a : expected_cascade.args)
        if (a.instance_count != 0) a.first_instance -= v.cascade.visible_base;
      expect_same(
          expected_cascade, cascade_local,
          [&] {
            std::vector<IndexedArgs> args = cascade_args;
            for (IndexedArgs& a : args)
              if (a.instance_count != 0 && a.first_instance != 0xDEADBEEF)
                a.first_instance -= v.cascade.visible_base;
            return args;
          }(),
          cascade_draws, cascade_counts, clear, "cascade");
      // The casters share the cascade's args region from their own batches' runs.
      const cull::CpuCull expected_casters = cpu(v.casters);
      const auto caster_args = read<IndexedArgs>(StoreKind::ShadowIndirectArgs, slots, slots);
      const auto caster_draws =
          read<GpuDraw>(StoreKind::ShadowDraws, v.casters.visible_base, count);
      CullParams casters_local = v.casters;
      casters_local.visible_base = 0;
      cull::CpuCull shifted = expected_casters;
      for (IndexedArgs& a : shifted.args)
        if (a.instance_count != 0) a.first_instance -= v.casters.visible_base;
      std::vector<IndexedArgs> gpu_shifted = caster_args;
      for (std::uint32_t i = 0; i < gpu_shifted.size(); ++i)
        if (shifted.args[i].instance_count != 0)
          gpu_shifted[i].first_instance -= v.casters.visible_base;
      expect_same(shifted, casters_local, gpu_shifted, caster_draws,
                  counts(StoreKind::ShadowCullCounts, 44 * 5), clear, "casters");
      EXPECT_GT(expected_casters.counts[COUNT_VISIBLE], 0u);
      EXPECT_GT(cpu(v.camera).counts[COUNT_DRAWS], 3u);
    }
  }
}

// A row of `n` one-submesh boxes in front of a camera at (0, 0, 20), every second one casting
// shadows.
CullCamera small_scene(Stores& stores, CullWorld& w, std::uint32_t n,
                       const std::vector<std::vector<std::uint32_t>>& counts = {{6}},
                       const std::vector<float>& errors = {0}) {
  const std::uint32_t submeshes = static_cast<std::uint32_t>(counts[0].size());
  const std::uint32_t mesh = w.add_mesh(stores, submeshes, errors, counts);
  const std::uint32_t material = w.add_materials(stores, {GpuMaterial{}, GpuMaterial{}});
  std::vector<GpuInstance> records;
  for (std::uint32_t i = 0; i < n; ++i)
    records.push_back(
        placed(mesh, material,
               {static_cast<float>(i % 20) * 0.5f - 5, 0, -2.0f * static_cast<float>(i / 20)},
               i % 2 == 0 ? instance_flags::CASTS_SHADOW : 0u));
  w.instances.insert(records);
  return camera_at({0, 0, 20}, {0, 0, 0});
}

void junk(Stores& stores, StoreKind kind, std::uint64_t words) {
  const std::vector<std::uint32_t> bytes(words, 0xDEADBEEF);
  stores.write_records(kind, 0, std::span<const std::uint32_t>(bytes));
  stores.flush();
}

TEST_F(CullGpuTest, AViewNeverWrittenRecordsNothing) {
  CullWorld w;
  small_scene(stores(), w, 4);
  upload(w);
  junk(stores(), StoreKind::CullCounts, COUNT_WORDS);
  Cull cull = make_cull(false, 1);
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
  cull.record(device_, encoder, stores(), 0, true, nullptr);
  submit(encoder);
  for (const std::uint32_t word : counts(StoreKind::CullCounts, 0)) EXPECT_EQ(word, 0xDEADBEEF);
  EXPECT_EQ(cull.slot_state(0, 0), ReadbackState::Free);
  EXPECT_EQ(cull.next_slot(0), 0u);
}

TEST_F(CullGpuTest, ACandidateBaseAtTheEndDispatchesNothingAndCopiesZeros) {
  CullWorld w;
  const CullCamera camera = small_scene(stores(), w, 4);
  upload(w);
  const std::uint32_t slots = w.list.args_slots();
  junk(stores(), StoreKind::IndirectArgs, std::uint64_t{slots} * 5);
  junk(stores(), StoreKind::CullCounts, COUNT_WORDS);
  Cull cull = make_cull(false, 1);
  CullParams p = CullParams::for_camera(camera, 1.5f, w.list);
  p.candidate_base = p.candidate_count;
  cull.write_params(queue_, 0, p);
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
  cull.record(device_, encoder, stores(), 0, false, nullptr);
  submit(encoder);
  cull.request_maps();
  device_.poll(qm_gpu::PollType::Wait);
  const CullReading reading = cull.read(0);
  EXPECT_EQ(reading.got, 1u);
  EXPECT_EQ(reading.counts, Counts{});
  EXPECT_EQ(counts(StoreKind::CullCounts, 0), Counts{});
  // No `offsets` ran: the args keep their bytes.
  for (const std::uint32_t word : read<std::uint32_t>(StoreKind::IndirectArgs, 0, slots * 5))
    EXPECT_EQ(word, 0xDEADBEEF);
}

TEST_F(CullGpuTest, FourUnreadSlotsStopTheCopiesUntilRead) {
  CullWorld w;
  const CullCamera camera = small_scene(stores(), w, 4);
  upload(w);
  Cull cull = make_cull(false, 1);
  cull.write_params(queue_, 0, CullParams::for_camera(camera, 1.5f, w.list));
  // The fifth record finds its slot still copied: it copies nothing and keeps the index.
  const std::uint32_t next[] = {1, 2, 3, 0, 0};
  for (std::uint32_t k = 0; k < 5; ++k) {
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
    cull.record(device_, encoder, stores(), 0, true, nullptr);
    submit(encoder);
    EXPECT_EQ(cull.next_slot(0), next[k]) << "record " << k;
  }
  for (std::uint32_t s = 0; s < 4; ++s) EXPECT_EQ(cull.slot_state(0, s), ReadbackState::Copied);
  cull.request_maps();
  device_.poll(qm_gpu::PollType::Wait);
  const CullReading reading = cull.read(0);
  EXPECT_EQ(reading.got, 1u);
  EXPECT_EQ(reading.counts[COUNT_VISIBLE], 4u);
  for (std::uint32_t s = 0; s < 4; ++s) EXPECT_EQ(cull.slot_state(0, s), ReadbackState::Free);
}

TEST_F(CullGpuTest, OfTwoMappedSlotsTheNewerCountsWin) {
  CullWorld w;
  const CullCamera camera = small_scene(stores(), w, 6);
  upload(w);
  Cull cull = make_cull(false, 1);
  CullParams all = CullParams::for_camera(camera, 1.5f, w.list);
  CullParams casting = all;
  casting.instance_flags = instance_flags::CASTS_SHADOW;
  for (const CullParams& p : {all, casting}) {
    cull.write_params(queue_, 0, p);
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
    cull.record(device_, encoder, stores(), 0, true, nullptr);
    submit(encoder);
  }
  cull.request_maps();
  device_.poll(qm_gpu::PollType::Wait);
  EXPECT_EQ(cull.slot_state(0, 0), ReadbackState::Mapped);
  EXPECT_EQ(cull.slot_state(0, 1), ReadbackState::Mapped);
  const std::vector<CullReading> readings = cull.read_all();
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0].got, 1u);
  EXPECT_EQ(readings[0].counts[COUNT_VISIBLE], 3u);
  EXPECT_EQ(cull.slot_state(0, 0), ReadbackState::Free);
  EXPECT_EQ(cull.slot_state(0, 1), ReadbackState::Free);
  EXPECT_EQ(cull.read(0).got, 0u);
}

TEST_F(CullGpuTest, AKeyWhoseRangesAreEmptyGetsNoDraw) {
  CullWorld w;
  // Submesh 1 has no triangles at level 0.
  const CullCamera camera = small_scene(stores(), w, 3, {{6, 0}});
  upload(w);
  junk(stores(), StoreKind::IndirectArgs, std::uint64_t{w.list.args_slots()} * 5);
  Cull cull = make_cull(false, 1);
  const CullParams p = CullParams::for_camera(camera, 1.5f, w.list);
  cull.write_params(queue_, 0, p);
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
  cull.record(device_, encoder, stores(), 0, true, nullptr);
  submit(encoder);
  const Counts c = counts(StoreKind::CullCounts, 0);
  EXPECT_EQ(c[COUNT_VISIBLE], 3u);
  EXPECT_EQ(c[COUNT_DRAWS], 1u);
  EXPECT_EQ(c[COUNT_TRIANGLES], 3u * 2u);
  const auto args = read<IndexedArgs>(StoreKind::IndirectArgs, 0, w.list.args_slots());
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0].index_count, 6u);
  EXPECT_EQ(args[0].instance_count, 3u);
  for (std::size_t s = 1; s < args.size(); ++s) EXPECT_EQ(args[s], IndexedArgs{}) << "slot " << s;
  expect_same(cull::cpu_args(p, w.list, w.instances.records(), w.origins, w.geometry), p, args,
              read<GpuDraw>(StoreKind::Draws, 0, w.list.candidates().size()), c, true, "empty");
}

TEST_F(CullGpuTest, PerspectiveViewsPickBelowTheDepthOnlyLevelsAndCascadesFromThem) {
  struct Case {
    const char* what;
    float error;
    std::uint32_t camera_level, cascade_level;
  };
  const Case cases[] = {{"fine errors: the coarsest level", 1e-6f, 1, 3},
                        {"huge errors: the finest level", 1e6f, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CullWorld w;
    const CullCamera camera =
        small_scene(stores(), w, 2, {{6}, {6}, {6}, {6}}, {0, c.error, 2 * c.error, 4 * c.error});
    upload(w);
    // Levels 2 and 3 are depth-only.
    GpuMesh mesh = w.geometry.row(w.instances.records()[0].mesh)->mesh;
    ASSERT_EQ(mesh.lod_count, 4u);
    mesh.shadow_from = 2;
    stores().write_records(StoreKind::Meshes, w.instances.records()[0].mesh,
                           std::span<const GpuMesh>(&mesh, 1));
    Cull main = make_cull(false, 1);
    Cull cascades = make_cull(true, 4);
    main.write_params(queue_, 0, CullParams::for_camera(camera, 1.5f, w.list));
    cascades.write_params(
        queue_, 2,
        CullParams::for_cascade(ortho_view_proj({0, 30, 0.1f}, {0, 0, 0}, 40, 100), 4.0f, 1.5f,
                                w.list, 2, {}));
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
    main.record(device_, encoder, stores(), 0, true, nullptr);
    cascades.record(device_, encoder, stores(), 2, true, nullptr);
    stores().flush();
    submit(encoder);
    const Counts camera_counts = counts(StoreKind::CullCounts, 0);
    const Counts cascade_counts = counts(StoreKind::ShadowCullCounts, 2 * COUNT_WORDS);
    EXPECT_EQ(camera_counts[COUNT_VISIBLE], 2u);
    EXPECT_EQ(camera_counts[COUNT_LODS + c.camera_level], 2u);
    EXPECT_EQ(cascade_counts[COUNT_VISIBLE], 1u);  // one of the two casts shadows
    EXPECT_EQ(cascade_counts[COUNT_LODS + c.cascade_level], 1u);
  }
}

TEST_F(CullGpuTest, ReachThinsOnlyWithAFocus) {
  struct Case {
    const char* what;
    float reach_scale;
    std::uint32_t visible;
  };
  const Case cases[] = {{"no focus: no bands", 0, 4}, {"a focus: reach 1 beyond 10 m", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CullWorld w;
    CullCamera camera = small_scene(stores(), w, 4);
    for (std::uint32_t d = 0; d < 4; ++d) {
      GpuInstance r = w.instances.records()[d];
      r.reach = 1.0f;
      r.rows[0][3] += 100;  // far from the focus, still in view
      r.rows[2][3] -= 300;
      w.instances.replace(w.instances.back()[d], r);
    }
    upload(w);
    camera.focus = {0, 0, 0, c.reach_scale};
    Cull cull = make_cull(false, 1);
    cull.write_params(queue_, 0, CullParams::for_camera(camera, 1.5f, w.list));
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
    cull.record(device_, encoder, stores(), 0, true, nullptr);
    submit(encoder);
    EXPECT_EQ(counts(StoreKind::CullCounts, 0)[COUNT_VISIBLE], c.visible);
  }
}

TEST_F(CullGpuTest, TheTwoDimensionalDispatchCullsEveryCandidateOnce) {
  CullWorld w;
  small_scene(stores(), w, 300);
  upload(w);
  ASSERT_EQ(w.list.candidates().size(), 300u);
  // Five workgroups of 64, two a row: three rows, the last one half empty.
  Cull cull = make_cull(false, 1, 2);
  const CullParams p = CullParams::for_camera(camera_at({0, 5, 40}, {0, 0, -7}), 1.5f, w.list);
  cull.write_params(queue_, 0, p);
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder();
  cull.record(device_, encoder, stores(), 0, true, nullptr);
  submit(encoder);
  const cull::CpuCull cpu = cull::cpu_args(p, w.list, w.instances.records(), w.origins, w.geometry);
  EXPECT_EQ(cpu.counts[COUNT_VISIBLE], 300u);
  expect_same(cpu, p, read<IndexedArgs>(StoreKind::IndirectArgs, 0, w.list.args_slots()),
              read<GpuDraw>(StoreKind::Draws, 0, 300), counts(StoreKind::CullCounts, 0), true,
              "two dimensions");
}

}  // namespace
