// The pipeline builders' pure step: which pipelines each builder makes, with which state, and
// where the scene family files them. No device is needed.

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/pipelines.hpp"
#include "render/tests/standin_shaders.hpp"

namespace qm_render::pipelines {
namespace {

using namespace qm_gpu;

// Distinct layout handles for identity checks; never dereferenced.
BindGroupLayout fake_layout(int tag) {
  // The static array gives each tag its own address that lasts for the whole run; tag must stay
  // below 8, and only 0 to 3 are used here.
  static int tags[8];
  // The no-op deleter means the shared_ptr never frees the static int, so each handle only carries
  // a distinct pointer, and handles made from different tags differ only by that address.
  return BindGroupLayout(std::shared_ptr<detail::BindGroupLayoutImpl>(
      reinterpret_cast<detail::BindGroupLayoutImpl*>(&tags[tag]), [](auto*) {}));
}
// Four handles with distinct addresses let the tests check which layout lands in which bind group
// slot; for example, the program layout must hold kA, kB, kC and kD in that order.
const BindGroupLayout kA = fake_layout(0), kB = fake_layout(1), kC = fake_layout(2),
                      kD = fake_layout(3);

// Fills the scene, textures, shadows and lights roles with kA to kD in that order; the designated
// initializers must follow the declaration order of ScenePipelineParams or the code does not
// compile.
ScenePipelineParams params(std::string label, bool prepass, FrameFormat frame) {
  return {.label = std::move(label),
          .scene = kA,
          .textures = kB,
          .shadows = kC,
          .lights = kD,
          .prepass = prepass,
          .frame = frame};
}

// Fetches pipeline i as a render descriptor. The .at call throws on an index past the end, and
// std::get throws bad_variant_access if that entry holds a compute descriptor, so a misfiled index
// fails loudly instead of reading another pipeline.
const RenderPipelineDescriptor& render_at(const BuildPlan& plan, std::size_t i) {
  return std::get<RenderPipelineDescriptor>(plan.pipelines.at(i).descriptor);
}

// A pipeline with no fragment stage, such as an Opaque prepass, counts as zero colour targets
// rather than being dereferenced.
std::size_t colour_count(const RenderPipelineDescriptor& d) {
  return d.fragment ? d.fragment->targets.size() : 0;
}

// Two empty blends match, and an empty one never matches a set one; two set blends match only when
// colour and alpha each agree on source factor, destination factor and operation.
bool same_blend(const std::optional<BlendState>& a, const std::optional<BlendState>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  auto eq = [](const BlendComponent& x, const BlendComponent& y) {
    return x.src_factor == y.src_factor && x.dst_factor == y.dst_factor &&
           x.operation == y.operation;
  };
  return eq(a->color, b->color) && eq(a->alpha, b->alpha);
}

// ---------------------------------------------------------------------------------------------
// The scene family

TEST(ScenePlan, CountsAndMapSizesWithAndWithoutThePrepass) {
  // One row per prepass setting gives the expected pipeline total and the expected size of every
  // slot map.
  struct Row {
    bool prepass;
    std::size_t pipelines, world, characters, prepass_map, character_prepass, blend, casters;
  };
  // Worked counts with the prepass: world is 11 (five classes on both sides plus single-sided
  // Void), characters 9, prepass 8, character prepass 4, blend 2, casters 10 (seven classes minus
  // Unlit and Void, on both sides), and halos 1, for 45 slots. Of these, 7 character and 4
  // character-prepass slots reuse other pipelines, leaving 34. Without the prepass, 11+9+2+10+1 =
  // 33, minus the same 7, gives 26.
  for (const Row& r : {Row{true, 34, 11, 9, 8, 4, 2, 10}, Row{false, 26, 11, 9, 0, 0, 2, 10}}) {
    SCOPED_TRACE(r.prepass ? "prepass" : "no prepass");
    const ScenePlan plan = plan_scene("cooked_arrays", params("cooked_arrays", r.prepass, {}));
    EXPECT_EQ(plan.build.pipelines.size(), r.pipelines);
    EXPECT_EQ(plan.slots.world.size(), r.world);
    EXPECT_EQ(plan.slots.characters.size(), r.characters);
    EXPECT_EQ(plan.slots.prepass.size(), r.prepass_map);
    EXPECT_EQ(plan.slots.character_prepass.size(), r.character_prepass);
    EXPECT_EQ(plan.slots.blend.size(), r.blend);
    EXPECT_EQ(plan.slots.shadow_casters.size(), r.casters);
    // Every pipeline is filed somewhere; none is made twice for two roles.
    std::set<std::size_t> used;
    // Duplicates collapse in the set, so a pipeline shared by two keys counts once, and the set
    // size equals the total only when the indices cover that many pipelines.
    for (const auto* map :
         {&plan.slots.world, &plan.slots.characters, &plan.slots.prepass,
          &plan.slots.character_prepass, &plan.slots.blend, &plan.slots.shadow_casters})
      for (const auto& [key, index] : *map) used.insert(index);
    // halos is a single index, not a map, so it is added on its own.
    used.insert(plan.slots.halos);
    EXPECT_EQ(used.size(), r.pipelines);
    // Unique labels back up the slot check: two pipelines built for one role would share a label
    // and shrink this set.
    std::set<std::string> labels;
    for (std::size_t i = 0; i < plan.build.pipelines.size(); ++i)
      labels.insert(render_at(plan.build, i).label);
    EXPECT_EQ(labels.size(), r.pipelines) << "labels are unique";
  }
}

TEST(ScenePlan, VoidDoubleSidedIsNowhereAndUnlitAndVoidCastNoShadow) {
  const ScenePlan plan = plan_scene("cooked_arrays", params("cooked_arrays", true, {}));
  // Void is built only single-sided, so its double-sided key must be missing from every map, even
  // from maps where single-sided Void appears.
  const ClassKey void_double{PipelineClass::Void, true};
  for (const auto* map :
       {&plan.slots.world, &plan.slots.characters, &plan.slots.prepass,
        &plan.slots.character_prepass, &plan.slots.blend, &plan.slots.shadow_casters})
    EXPECT_FALSE(map->contains(void_double));
  // Neither side of Unlit or Void gets a shadow caster.
  for (bool ds : {false, true}) {
    EXPECT_FALSE(plan.slots.shadow_casters.contains({PipelineClass::Unlit, ds}));
    EXPECT_FALSE(plan.slots.shadow_casters.contains({PipelineClass::Void, ds}));
  }
  // Single-sided Void must still be in the world map, so its absence elsewhere is not because Void
  // was dropped altogether.
  EXPECT_TRUE(plan.slots.world.contains({PipelineClass::Void, false}));
}

// Sharing shows as equal indices into the build's pipeline list: one built pipeline serves two
// slots.
TEST(ScenePlan, SharedPipelinesAreOneObject) {
  const ScenePlan plan = plan_scene("cooked_arrays", params("cooked_arrays", true, {}));
  const auto& s = plan.slots;
  for (bool ds : {false, true}) {
    SCOPED_TRACE(ds ? "double-sided" : "single-sided");
    // A character's Opaque draw uses the world's Dithered pipeline, and its prepass maps the same
    // way onto the prepass Dithered entry.
    EXPECT_EQ(s.characters.at({PipelineClass::Opaque, ds}),
              s.world.at({PipelineClass::Dithered, ds}));
    EXPECT_EQ(s.characters.at({PipelineClass::Unlit, ds}), s.world.at({PipelineClass::Unlit, ds}));
    EXPECT_EQ(s.characters.at({PipelineClass::Terrain, ds}),
              s.world.at({PipelineClass::Terrain, ds}));
    EXPECT_EQ(s.character_prepass.at({PipelineClass::Opaque, ds}),
              s.prepass.at({PipelineClass::Dithered, ds}));
    EXPECT_EQ(s.character_prepass.at({PipelineClass::Terrain, ds}),
              s.prepass.at({PipelineClass::Terrain, ds}));
    // Characters have no Cutout prepass entry and no Dithered or Blend entry, so looking up those
    // keys with .at would throw.
    EXPECT_FALSE(s.character_prepass.contains({PipelineClass::Cutout, ds}));
    EXPECT_FALSE(s.characters.contains({PipelineClass::Dithered, ds}));
    EXPECT_FALSE(s.characters.contains({PipelineClass::Blend, ds}));
    // Characters cut out with the fade, not the world's cutout.
    EXPECT_NE(s.characters.at({PipelineClass::Cutout, ds}),
              s.world.at({PipelineClass::Cutout, ds}));
  }
  // Void is shared as well, but only its single-sided key exists.
  EXPECT_EQ(s.characters.at({PipelineClass::Void, false}),
            s.world.at({PipelineClass::Void, false}));
}

// Expected state for each class. compare_prepass and write_prepass apply when the depth prepass is
// on; compare and write apply when it is off.
TEST(ScenePlan, ClassStates) {
  using enum CompareFunction;
  struct Row {
    PipelineClass c;
    const char* vertex;
    const char* fragment;
    CompareFunction compare_prepass;
    bool write_prepass;
    CompareFunction compare;
    bool write;
    DepthBiasState bias;
    std::optional<BlendState> blend;
    MotionMode motion;
  };
  // Only Terrain carries a depth bias; every other class expects an all-zero bias.
  const DepthBiasState none{};
  const DepthBiasState terrain{.constant = -1, .slope_scale = -1.0f, .clamp = 0.0f};
  // Example: with the prepass, Opaque tests depth Equal and does not write, matching the depth the
  // prepass laid down; without it, Opaque tests Greater and writes. Unlit has no prepass entry, so
  // it tests Greater and writes either way. Void and Blend never write depth.
  const Row rows[] = {
      {PipelineClass::Opaque,
       "vs_main",
       "fs_opaque",
       Equal,
       false,
       Greater,
       true,
       none,
       {},
       MotionMode::Full},
      {PipelineClass::Dithered,
       "vs_main",
       "fs_opaque_dithered",
       Equal,
       false,
       Greater,
       true,
       none,
       {},
       MotionMode::Full},
      {PipelineClass::Cutout,
       "vs_main",
       "fs_cutout",
       Equal,
       false,
       Greater,
       true,
       none,
       {},
       MotionMode::Full},
      {PipelineClass::Unlit,
       "vs_main",
       "fs_unlit",
       Greater,
       true,
       Greater,
       true,
       none,
       {},
       MotionMode::Full},
      {PipelineClass::Terrain,
       "vs_terrain",
       "fs_terrain",
       Equal,
       false,
       Greater,
       true,
       terrain,
       {},
       MotionMode::Full},
      {PipelineClass::Void, "vs_void", "fs_void", Greater, false, Greater, false, none,
       blend::alpha(), MotionMode::Off},
      {PipelineClass::Blend, "vs_main", "fs_blend", Greater, false, Greater, false, none,
       blend::alpha(), MotionMode::Reactive},
  };
  // Runs the table with and without the prepass on a four-sample frame with motion on, so every
  // pipeline here must have two colour targets.
  for (bool prepass : {true, false}) {
    const ScenePlan plan = plan_scene(
        "cooked_arrays", params("cooked_arrays", prepass, {.sample_count = 4, .motion = true}));
    for (const Row& r : rows) {
      for (bool ds : {false, true}) {
        // Void has no double-sided pipeline, so that key is skipped rather than looked up.
        if (r.c == PipelineClass::Void && ds) continue;
        SCOPED_TRACE(fmt::format("{} {} {}", debug_name(r.c), ds ? "double" : "single",
                                 prepass ? "prepass" : "no prepass"));
        // Blend pipelines live in their own map; every other class is looked up in the world map.
        const auto& map = r.c == PipelineClass::Blend ? plan.slots.blend : plan.slots.world;
        const std::size_t index = map.at({r.c, ds});
        // Every pipeline in these maps uses the program layout, never the casters layout.
        EXPECT_EQ(plan.build.pipelines[index].layout, kProgramLayout);
        const RenderPipelineDescriptor& d = render_at(plan.build, index);
        EXPECT_EQ(d.vertex.entry_point, r.vertex);
        ASSERT_TRUE(d.fragment);
        EXPECT_EQ(d.fragment->entry_point, r.fragment);
        EXPECT_TRUE(d.vertex.buffers.empty());
        EXPECT_EQ(d.primitive.topology, PrimitiveTopology::TriangleList);
        EXPECT_EQ(d.primitive.front_face, FrontFace::Ccw);
        // Double-sided pipelines cull nothing; single-sided ones cull back faces, with
        // counter-clockwise as the front.
        EXPECT_EQ(d.primitive.cull_mode, ds ? CullMode::None : CullMode::Back);
        EXPECT_EQ(d.multisample.count, 4u);
        EXPECT_EQ(d.multisample.mask, ~0u);
        EXPECT_FALSE(d.multisample.alpha_to_coverage_enabled);
        ASSERT_TRUE(d.depth_stencil);
        EXPECT_EQ(d.depth_stencil->format, TextureFormat::Depth32Float);
        EXPECT_EQ(d.depth_stencil->depth_compare, prepass ? r.compare_prepass : r.compare);
        EXPECT_EQ(d.depth_stencil->depth_write_enabled, prepass ? r.write_prepass : r.write);
        EXPECT_EQ(d.depth_stencil->bias.constant, r.bias.constant);
        EXPECT_EQ(d.depth_stencil->bias.slope_scale, r.bias.slope_scale);
        EXPECT_EQ(d.depth_stencil->bias.clamp, r.bias.clamp);
        // Target 0 is the HDR colour target and target 1 is the motion target.
        ASSERT_EQ(d.fragment->targets.size(), 2u);
        EXPECT_EQ(d.fragment->targets[0].format, TextureFormat::Rgba16Float);
        EXPECT_EQ(d.fragment->targets[0].write_mask, ColorWrites(ColorWrite::All));
        EXPECT_TRUE(same_blend(d.fragment->targets[0].blend, r.blend));
        // The expected motion target comes from colour_targets with the row's mode, so this checks
        // that each class picks its mode: Full for the lit classes, Off for Void and Reactive for
        // Blend.
        const auto expected =
            colour_targets(true, {.format = TextureFormat::Rgba16Float}, r.motion);
        EXPECT_EQ(d.fragment->targets[1].write_mask, expected[1].write_mask);
        EXPECT_TRUE(same_blend(d.fragment->targets[1].blend, expected[1].blend));
      }
    }
  }
}

TEST(ScenePlan, PrepassPipelines) {
  const ScenePlan plan =
      plan_scene("cooked_arrays", params("cooked_arrays", true, {.sample_count = 4}));
  struct Row {
    PipelineClass c;
    const char* vertex;
    std::optional<std::string> fragment;
    std::int32_t bias_constant;
    float bias_slope;
  };
  // The Opaque and Terrain prepasses write depth with no fragment stage. Dithered and Cutout run a
  // depth fragment with no colour target. Terrain uses the same -1 constant and -1.0 slope bias as
  // its main pass, which then tests Equal against this depth.
  const Row rows[] = {{PipelineClass::Opaque, "vs_main", std::nullopt, 0, 0.0f},
                      {PipelineClass::Dithered, "vs_main", "fs_depth_dithered", 0, 0.0f},
                      {PipelineClass::Cutout, "vs_main", "fs_depth_cutout", 0, 0.0f},
                      {PipelineClass::Terrain, "vs_terrain", std::nullopt, -1, -1.0f}};
  for (const Row& r : rows) {
    for (bool ds : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", debug_name(r.c), ds));
      const std::size_t index = plan.slots.prepass.at({r.c, ds});
      // Prepass pipelines use the casters layout, which holds only kA and kB (see Labels).
      EXPECT_EQ(plan.build.pipelines[index].layout, kCastersLayout);
      const RenderPipelineDescriptor& d = render_at(plan.build, index);
      EXPECT_EQ(d.vertex.entry_point, r.vertex);
      EXPECT_EQ(d.fragment.has_value(), r.fragment.has_value());
      if (d.fragment) {
        EXPECT_EQ(d.fragment->entry_point, *r.fragment);
        EXPECT_TRUE(d.fragment->targets.empty());
      }
      EXPECT_EQ(d.primitive.cull_mode, ds ? CullMode::None : CullMode::Back);
      EXPECT_EQ(d.multisample.count, 4u);
      ASSERT_TRUE(d.depth_stencil);
      // Every prepass pipeline tests Greater and writes depth, whatever its class.
      EXPECT_EQ(d.depth_stencil->depth_compare, CompareFunction::Greater);
      EXPECT_TRUE(d.depth_stencil->depth_write_enabled);
      EXPECT_EQ(d.depth_stencil->bias.constant, r.bias_constant);
      EXPECT_EQ(d.depth_stencil->bias.slope_scale, r.bias_slope);
      EXPECT_EQ(d.depth_stencil->bias.clamp, 0.0f);
    }
  }
}

TEST(ScenePlan, ShadowCasters) {
  // The loop walks the casters map itself, so every filed caster is checked. The frame has four
  // samples and motion on, and the casters must ignore both.
  const ScenePlan plan = plan_scene(
      "cooked_arrays", params("cooked_arrays", false, {.sample_count = 4, .motion = true}));
  for (const auto& [key, index] : plan.slots.shadow_casters) {
    const auto [c, ds] = key;
    SCOPED_TRACE(fmt::format("{} {}", debug_name(c), ds));
    EXPECT_EQ(plan.build.pipelines[index].layout, kCastersLayout);
    const RenderPipelineDescriptor& d = render_at(plan.build, index);
    EXPECT_EQ(d.vertex.entry_point, "vs_shadow");
    // Blend casters share the cutout fragment, so both need a fragment stage; every other caster
    // writes depth from the vertex stage alone.
    const bool cutout = c == PipelineClass::Cutout || c == PipelineClass::Blend;
    ASSERT_EQ(d.fragment.has_value(), cutout) << "only cutout and blend casters run a fragment";
    if (d.fragment) {
      EXPECT_EQ(d.fragment->entry_point, "fs_shadow_cutout");
      EXPECT_TRUE(d.fragment->targets.empty());
    }
    EXPECT_EQ(colour_count(d), 0u);
    // Casters use one sample even though the frame asks for four, and they draw no colour.
    EXPECT_EQ(d.multisample.count, 1u);
    // Single-sided casters cull front faces, the reverse of the main pass, and double-sided
    // casters cull nothing.
    EXPECT_EQ(d.primitive.cull_mode, ds ? CullMode::None : CullMode::Front);
    ASSERT_TRUE(d.depth_stencil);
    EXPECT_EQ(d.depth_stencil->depth_compare, CompareFunction::Greater);
    EXPECT_TRUE(d.depth_stencil->depth_write_enabled);
    EXPECT_EQ(d.depth_stencil->bias.constant, 0);
    EXPECT_EQ(d.depth_stencil->bias.slope_scale, 0.0f);
  }
}

// Checks the character fade and halo pipelines on a one-sample frame with motion on.
TEST(ScenePlan, CharacterFadeAndHalos) {
  const ScenePlan plan = plan_scene(
      "cooked_bindless", params("cooked_bindless", false, {.sample_count = 1, .motion = true}));
  for (bool ds : {false, true}) {
    // Fade replaces the world cutout for characters. It alpha-blends, tests Greater without
    // writing depth, and biases depth by a constant of 2 and a slope of 1.0.
    const RenderPipelineDescriptor& fade =
        render_at(plan.build, plan.slots.characters.at({PipelineClass::Cutout, ds}));
    EXPECT_EQ(fade.vertex.entry_point, "vs_main");
    EXPECT_EQ(fade.fragment->entry_point, "fs_character_fade");
    EXPECT_EQ(fade.primitive.cull_mode, ds ? CullMode::None : CullMode::Back);
    EXPECT_EQ(fade.depth_stencil->depth_compare, CompareFunction::Greater);
    EXPECT_FALSE(fade.depth_stencil->depth_write_enabled);
    EXPECT_EQ(fade.depth_stencil->bias.constant, 2);
    EXPECT_EQ(fade.depth_stencil->bias.slope_scale, 1.0f);
    EXPECT_EQ(fade.depth_stencil->bias.clamp, 0.0f);
    ASSERT_EQ(fade.fragment->targets.size(), 2u);
    EXPECT_TRUE(same_blend(fade.fragment->targets[0].blend, blend::alpha()));
    // Even with motion on there is a second target, but its mask is empty, which is what
    // MotionMode::Off gives in colour_targets.
    EXPECT_TRUE(fade.fragment->targets[1].write_mask.empty()) << "motion off";
  }
  // Halos have one index rather than a class key, and their label is fixed instead of being built
  // from the program name.
  const RenderPipelineDescriptor& halos = render_at(plan.build, plan.slots.halos);
  EXPECT_EQ(plan.build.pipelines[plan.slots.halos].layout, kProgramLayout);
  EXPECT_EQ(halos.label, "halos");
  EXPECT_EQ(halos.vertex.entry_point, "vs_halo");
  EXPECT_EQ(halos.fragment->entry_point, "fs_halo");
  EXPECT_EQ(halos.primitive.cull_mode, CullMode::None);
  EXPECT_EQ(halos.depth_stencil->depth_compare, CompareFunction::Greater);
  EXPECT_FALSE(halos.depth_stencil->depth_write_enabled);
  ASSERT_EQ(halos.fragment->targets.size(), 2u);
  // The colour target uses glow blending, and the motion target writes blue only, the mask
  // MotionMode::Reactive gives.
  EXPECT_TRUE(same_blend(halos.fragment->targets[0].blend, blend::glow()));
  EXPECT_EQ(halos.fragment->targets[1].write_mask, ColorWrites(ColorWrite::Blue));
}

TEST(ScenePlan, Labels) {
  struct Row {
    const char* program;
    PipelineClass c;
    bool ds;
    int map;  // 0 world, 1 characters, 2 prepass, 3 casters
    const char* label;
  };
  // The rows show the label pattern: program name, then class, then "double-sided" when set.
  // Casters and prepass pipelines get "shadow" or "prepass" in front, and the character cutout
  // gets "character fade" after. The last row shows that a shared pipeline keeps the world
  // Dithered label.
  const Row rows[] = {
      {"cooked_bindless", PipelineClass::Cutout, true, 1,
       "cooked_bindless Cutout double-sided character fade"},
      {"cooked_bindless", PipelineClass::Cutout, false, 1, "cooked_bindless Cutout character fade"},
      {"cooked_arrays", PipelineClass::Opaque, false, 3, "shadow cooked_arrays Opaque"},
      {"cooked_arrays", PipelineClass::Blend, true, 3, "shadow cooked_arrays Blend double-sided"},
      {"cooked_arrays", PipelineClass::Terrain, true, 2,
       "prepass cooked_arrays Terrain double-sided"},
      {"cooked_arrays", PipelineClass::Dithered, false, 2, "prepass cooked_arrays Dithered"},
      {"cooked_bindless", PipelineClass::Void, false, 0, "cooked_bindless Void"},
      {"cooked_bindless", PipelineClass::Unlit, true, 0, "cooked_bindless Unlit double-sided"},
      {"cooked_bindless", PipelineClass::Opaque, true, 1, "cooked_bindless Dithered double-sided"},
  };
  for (const Row& r : rows) {
    // Each row builds its own plan with the prepass on, because the prepass map is empty without
    // it.
    const ScenePlan plan = plan_scene(r.program, params(r.program, true, {}));
    // Row::map indexes this array, so its numbering must match this order.
    const auto& maps = std::array{&plan.slots.world, &plan.slots.characters, &plan.slots.prepass,
                                  &plan.slots.shadow_casters};
    EXPECT_EQ(render_at(plan.build, maps[r.map]->at({r.c, r.ds})).label, r.label);
  }
  // A plan without the prepass still makes both layouts.
  const ScenePlan plan = plan_scene("cooked_arrays", params("cooked_arrays", false, {}));
  ASSERT_EQ(plan.build.layouts.size(), 2u);
  EXPECT_EQ(plan.build.program, "cooked_arrays");
  // kProgramLayout and kCastersLayout index into layouts. The program layout takes its label from
  // the program and holds all four bind groups; the casters layout keeps only the first two.
  EXPECT_EQ(plan.build.layouts[kProgramLayout].label, "cooked_arrays");
  EXPECT_EQ(plan.build.layouts[kProgramLayout].bind_group_layouts,
            (std::vector<BindGroupLayout>{kA, kB, kC, kD}));
  EXPECT_EQ(plan.build.layouts[kCastersLayout].label, "shadow casters");
  EXPECT_EQ(plan.build.layouts[kCastersLayout].bind_group_layouts,
            (std::vector<BindGroupLayout>{kA, kB}));
}

// kPipelineClasses must list the classes in enum order, each value equal to its position, and
// names gives the expected debug name at each position.
TEST(ScenePlan, DebugNamesInClassOrder) {
  const char* names[] = {"Opaque", "Dithered", "Cutout", "Unlit", "Terrain", "Void", "Blend"};
  for (std::size_t i = 0; i < kPipelineClasses.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kPipelineClasses[i]), i);
    EXPECT_EQ(debug_name(kPipelineClasses[i]), names[i]);
  }
}

// ---------------------------------------------------------------------------------------------
// Colour targets and blends

TEST(ColourTargets, MotionModes) {
  // The main target carries alpha blending so the test can check that colour_targets leaves target
  // 0 as given.
  const ColorTargetState main{.format = TextureFormat::Rgba16Float, .blend = blend::alpha()};
  // With motion off only the main target comes back, whatever mode is passed.
  EXPECT_EQ(colour_targets(false, main, MotionMode::Full).size(), 1u);
  struct Row {
    MotionMode mode;
    ColorWrites mask;
    std::optional<BlendState> blend;
  };
  // Off gives an empty mask and no blend, Full writes all channels unblended, and Reactive writes
  // blue only with max blending.
  for (const Row& r : {Row{MotionMode::Off, ColorWrites{}, std::nullopt},
                       Row{MotionMode::Full, ColorWrite::All, std::nullopt},
                       Row{MotionMode::Reactive, ColorWrite::Blue, blend::max()}}) {
    const auto targets = colour_targets(true, main, r.mode);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_TRUE(same_blend(targets[0].blend, blend::alpha()));
    EXPECT_EQ(targets[1].format, TextureFormat::Rgba16Float);
    EXPECT_EQ(targets[1].write_mask, r.mask);
    EXPECT_TRUE(same_blend(targets[1].blend, r.blend));
  }
  // Pins the numeric values of the modes at 0, 1 and 2.
  EXPECT_EQ(static_cast<int>(MotionMode::Off), 0);
  EXPECT_EQ(static_cast<int>(MotionMode::Full), 1);
  EXPECT_EQ(static_cast<int>(MotionMode::Reactive), 2);
}

TEST(ColourTargets, BlendStates) {
  using F = BlendFactor;
  using O = BlendOperation;
  struct Row {
    const char* name;
    BlendState state;
    BlendComponent colour, alpha;
  };
  // Each named blend is rebuilt from its expected components and compared with same_blend. Glow,
  // veil and multiply all blend alpha with Zero source and One destination, which keeps the
  // destination alpha; alpha, add and max change it.
  const Row rows[] = {
      {"alpha",
       blend::alpha(),
       {F::SrcAlpha, F::OneMinusSrcAlpha, O::Add},
       {F::One, F::OneMinusSrcAlpha, O::Add}},
      {"glow", blend::glow(), {F::SrcAlpha, F::One, O::Add}, {F::Zero, F::One, O::Add}},
      {"veil",
       blend::veil(),
       {F::SrcAlpha, F::OneMinusSrcAlpha, O::Add},
       {F::Zero, F::One, O::Add}},
      {"add", blend::add(), {F::One, F::One, O::Add}, {F::One, F::One, O::Add}},
      {"multiply", blend::multiply(), {F::Zero, F::Src, O::Add}, {F::Zero, F::One, O::Add}},
      {"max", blend::max(), {F::One, F::One, O::Max}, {F::One, F::One, O::Max}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(same_blend(r.state, BlendState{.color = r.colour, .alpha = r.alpha}));
  }
}

// Every pipeline drawn into the HDR frame has one colour target with motion off and two with
// motion on, whatever its mode.
TEST(ColourTargets, MotionTargetOnEveryHdrPipeline) {
  // Runs every HDR builder once for each motion setting on a one-sample frame.
  for (bool motion : {false, true}) {
    const FrameFormat frame{.sample_count = 1, .motion = motion};
    std::vector<std::pair<BuildPlan, MotionMode>> plans;
    std::vector<const RenderPipelineDescriptor*> hdr;
    const ScenePlan scene = plan_scene("cooked_arrays", params("cooked_arrays", true, frame));
    const BuildPlan water = plan_water("water", kA, frame);
    const BuildPlan sky = plan_sky("sky", kA, frame);
    const BuildPlan particles = plan_particles("particles_single", kA, kB, frame);
    const BuildPlan tri = plan_triangle("triangle", frame);
    // Adds every pipeline of a plan; only builders whose pipelines all draw into the HDR frame are
    // passed here.
    auto all_of = [&](const BuildPlan& plan) {
      for (std::size_t i = 0; i < plan.pipelines.size(); ++i) hdr.push_back(&render_at(plan, i));
    };
    // From the scene, only the world, character and blend maps and the halos draw colour; the
    // prepass and casters draw none and are left out.
    for (const auto* map : {&scene.slots.world, &scene.slots.characters, &scene.slots.blend})
      for (const auto& [key, index] : *map) hdr.push_back(&render_at(scene.build, index));
    hdr.push_back(&render_at(scene.build, scene.slots.halos));
    all_of(water);
    all_of(sky);
    all_of(particles);
    all_of(tri);
    // The scene gives 11 world + 9 character + 2 blend + 1 halo, and then come 3 water, 2 sky, 4
    // particle and 1 triangle, 33 in all. Shared character pipelines are pushed again, so they are
    // simply checked twice.
    EXPECT_EQ(hdr.size(), 11u + 9u + 2u + 1u + 3u + 2u + 4u + 1u);
    for (const auto* d : hdr) {
      SCOPED_TRACE(d->label);
      // The ASSERT stops the test before it indexes targets[1] when the count is wrong.
      ASSERT_EQ(colour_count(*d), motion ? 2u : 1u);
      EXPECT_EQ(d->fragment->targets[0].format, TextureFormat::Rgba16Float);
      if (motion) {
        EXPECT_EQ(d->fragment->targets[1].format, TextureFormat::Rgba16Float);
      }
    }
    if (motion) {
      // The modes of the other builders.
      EXPECT_EQ(render_at(water, 0).fragment->targets[1].write_mask, ColorWrites(ColorWrite::All));
      EXPECT_TRUE(render_at(sky, 0).fragment->targets[1].write_mask.empty());
      EXPECT_TRUE(render_at(sky, 1).fragment->targets[1].write_mask.empty());
      EXPECT_TRUE(render_at(tri, 0).fragment->targets[1].write_mask.empty());
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(render_at(particles, i).fragment->targets[1].write_mask,
                  ColorWrites(ColorWrite::Blue));
        EXPECT_TRUE(same_blend(render_at(particles, i).fragment->targets[1].blend, blend::max()));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The other builders

TEST(BuilderPlans, ProgramsBySampleCount) {
  // The program name switches between single and msaa by sample count, checked here for 1 and 4.
  EXPECT_EQ(particles_program(1), "particles_single");
  EXPECT_EQ(particles_program(4), "particles_msaa");
  EXPECT_EQ(copy_program(1), "water_copy_single");
  EXPECT_EQ(copy_program(4), "water_copy_msaa");
  for (std::string_view program : {copy_program(1), copy_program(4)}) {
    const BuildPlan plan = plan_copy(program, kA);
    ASSERT_EQ(plan.layouts.size(), 1u);
    // The copy plan reuses the program name for the plan, its layout and its pipeline label.
    EXPECT_EQ(plan.program, program);
    EXPECT_EQ(plan.layouts[0].label, program);
    EXPECT_EQ(render_at(plan, 0).label, program);
    EXPECT_EQ(render_at(plan, 0).vertex.entry_point, "vs_copy");
    EXPECT_EQ(render_at(plan, 0).fragment->entry_point, "fs_copy");
    // The copy draws without depth.
    EXPECT_FALSE(render_at(plan, 0).depth_stencil);
    // Made without a block, the program takes the uniform's.
    EXPECT_TRUE(render_at(plan, 0).fragment->constants.empty());
  }
  // A block is built into the copy's program.
  for (std::uint32_t block : {1u, 3u, 4u}) {
    // With a block, plan_copy sets one pipeline constant named copy_block to the block as a
    // double; for example, 3 becomes {"copy_block", 3.0}.
    const BuildPlan plan = plan_copy(copy_program(1), kA, block);
    EXPECT_EQ(render_at(plan, 0).fragment->constants,
              (PipelineConstants{{"copy_block", static_cast<double>(block)}}))
        << block;
  }
}

TEST(BuilderPlans, SampleCounts) {
  const FrameFormat frame{.sample_count = 4, .motion = true};
  struct Row {
    const char* what;
    BuildPlan plan;
    std::uint32_t samples;
  };
  // Water, sky, particles and triangle take the frame and follow its four samples. Copy, GTAO,
  // bloom, TAA, tonemap and portrait resolve take no frame and use one sample. Portrait takes no
  // frame yet uses four.
  const Row rows[] = {
      {"water", plan_water("water", kA, frame), 4},
      {"sky", plan_sky("sky", kA, frame), 4},
      {"particles", plan_particles("particles_msaa", kA, kB, frame), 4},
      {"triangle", plan_triangle("triangle", frame), 4},
      {"copy", plan_copy("water_copy_msaa", kA), 1},
      {"gtao", plan_gtao("gtao", kA, kB), 1},
      {"bloom", plan_bloom("bloom", kA), 1},
      {"taa", plan_taa("taa", kA), 1},
      {"tonemap", plan_tonemap("tonemap", kA, TextureFormat::Bgra8UnormSrgb), 1},
      {"portrait resolve", plan_portrait_resolve("portrait_resolve", kA), 1},
      {"portrait", plan_portrait("portrait", kA), 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (std::size_t i = 0; i < r.plan.pipelines.size(); ++i)
      EXPECT_EQ(render_at(r.plan, i).multisample.count, r.samples);
  }
  // With one sample the portrait keeps four.
  EXPECT_EQ(render_at(plan_portrait("portrait", kA), 0).multisample.count, 4u);
  // Triangle follows the frame down to one sample, unlike portrait.
  EXPECT_EQ(render_at(plan_triangle("triangle", {.sample_count = 1}), 0).multisample.count, 1u);
}

TEST(BuilderPlans, StatesOfTheOtherRenderPipelines) {
  // Motion is off, so each of these pipelines must have exactly one colour target.
  const FrameFormat frame{.sample_count = 1, .motion = false};
  using enum CompareFunction;
  struct Row {
    BuildPlan plan;
    std::size_t index;
    const char* label;
    const char* layout;
    const char* vertex;
    const char* fragment;
    TextureFormat format;
    std::optional<BlendState> blend;
    std::optional<CompareFunction> compare;  // none: no depth state
    bool write;
    PrimitiveTopology topology;
  };
  const auto list = PrimitiveTopology::TriangleList;
  const auto strip = PrimitiveTopology::TriangleStrip;
  const auto hdr = TextureFormat::Rgba16Float;
  const auto srgb8 = TextureFormat::Rgba8UnormSrgb;
  // Rows from the same builder rebuild the plan, and index picks the pipeline within it. Authored
  // water is the only water pipeline that writes depth, and sky uses GreaterEqual where water and
  // particles use Greater. GTAO, bloom, TAA, tonemap and portrait resolve have no depth state;
  // portrait tests LessEqual and writes, and triangle uses Always.
  const Row rows[] = {
      {plan_water("water", kA, frame), 0, "open sea", "water", "vs_ring", "fs_water", hdr,
       blend::alpha(), Greater, false, list},
      {plan_water("water", kA, frame), 1, "sea", "water", "vs_water", "fs_water", hdr,
       blend::alpha(), Greater, false, list},
      {plan_water("water", kA, frame), 2, "authored water", "water", "vs_water", "fs_water", hdr,
       blend::alpha(), Greater, true, list},
      {plan_sky("sky", kA, frame), 0, "sky dome", "sky", "vs_dome", "fs_dome", hdr, std::nullopt,
       GreaterEqual, false, list},
      {plan_sky("sky", kA, frame), 1, "stars", "sky", "vs_star", "fs_star", hdr, blend::glow(),
       GreaterEqual, false, strip},
      {plan_particles("p", kA, kB, frame), 0, "drift", "particles", "vs_drift", "fs_particle", hdr,
       blend::veil(), Greater, false, strip},
      {plan_particles("p", kA, kB, frame), 1, "plume", "particles", "vs_plume", "fs_particle", hdr,
       blend::veil(), Greater, false, strip},
      {plan_particles("p", kA, kB, frame), 2, "sparks", "particles", "vs_sparks", "fs_particle",
       hdr, blend::glow(), Greater, false, strip},
      {plan_particles("p", kA, kB, frame), 3, "moths", "particles", "vs_moths", "fs_particle", hdr,
       blend::glow(), Greater, false, strip},
      {plan_gtao("gtao", kA, kB), 0, "gtao trace", "gtao trace", "vs_main", "fs_trace",
       TextureFormat::Rg16Float, std::nullopt, std::nullopt, false, list},
      {plan_gtao("gtao", kA, kB), 1, "gtao apply", "gtao apply", "vs_main", "fs_apply", hdr,
       blend::multiply(), std::nullopt, false, list},
      {plan_bloom("bloom", kA), 0, "bloom first downsample", "bloom", "vs_main", "fs_first", hdr,
       std::nullopt, std::nullopt, false, list},
      {plan_bloom("bloom", kA), 1, "bloom downsample", "bloom", "vs_main", "fs_down", hdr,
       std::nullopt, std::nullopt, false, list},
      {plan_bloom("bloom", kA), 2, "bloom upsample", "bloom", "vs_main", "fs_up", hdr, blend::add(),
       std::nullopt, false, list},
      {plan_taa("taa", kA), 0, "taa", "taa", "vs_main", "fs_main", hdr, std::nullopt, std::nullopt,
       false, list},
      {plan_tonemap("tonemap", kA, TextureFormat::Bgra8UnormSrgb), 0, "tonemap", "tonemap",
       "vs_main", "fs_main", TextureFormat::Bgra8UnormSrgb, std::nullopt, std::nullopt, false,
       list},
      {plan_portrait("portrait", kA), 0, "portrait", "portrait", "vs_main", "fs_main", srgb8,
       std::nullopt, LessEqual, true, list},
      {plan_portrait_resolve("portrait_resolve", kA), 0, "portrait_resolve", "portrait_resolve",
       "vs_resolve", "fs_resolve", srgb8, std::nullopt, std::nullopt, false, list},
      {plan_triangle("triangle", frame), 0, "triangle", "triangle", "vs_main", "fs_main", hdr,
       std::nullopt, Always, false, list},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const RenderPipelineDescriptor& d = render_at(r.plan, r.index);
    EXPECT_EQ(d.label, r.label);
    // The layout label is found through the pipeline's layout index, so a wrong index shows as a
    // wrong label or an out_of_range throw.
    EXPECT_EQ(r.plan.layouts.at(r.plan.pipelines[r.index].layout).label, r.layout);
    EXPECT_EQ(d.vertex.entry_point, r.vertex);
    ASSERT_TRUE(d.fragment);
    EXPECT_EQ(d.fragment->entry_point, r.fragment);
    ASSERT_EQ(d.fragment->targets.size(), 1u);
    EXPECT_EQ(d.fragment->targets[0].format, r.format);
    EXPECT_EQ(d.fragment->targets[0].write_mask, ColorWrites(ColorWrite::All));
    EXPECT_TRUE(same_blend(d.fragment->targets[0].blend, r.blend));
    // A row with no compare expects no depth-stencil state at all.
    EXPECT_EQ(d.depth_stencil.has_value(), r.compare.has_value());
    if (d.depth_stencil) {
      EXPECT_EQ(d.depth_stencil->format, TextureFormat::Depth32Float);
      EXPECT_EQ(d.depth_stencil->depth_compare, *r.compare);
      EXPECT_EQ(d.depth_stencil->depth_write_enabled, r.write);
      EXPECT_EQ(d.depth_stencil->bias.constant, 0);
    }
    EXPECT_EQ(d.primitive.topology, r.topology);
    // No strip index format is set, even on the strip pipelines.
    EXPECT_FALSE(d.primitive.strip_index_format);
    // None of these pipelines cull.
    EXPECT_EQ(d.primitive.cull_mode, CullMode::None);
    EXPECT_EQ(d.primitive.front_face, FrontFace::Ccw);
  }
}

TEST(BuilderPlans, Layouts) {
  const BuildPlan particles = plan_particles("particles_single", kA, kD, {});
  ASSERT_EQ(particles.layouts.size(), 1u);
  // The first layout goes to slot 0 and the second to slot 3, with default-constructed handles at
  // slots 1 and 2.
  EXPECT_EQ(particles.layouts[0].bind_group_layouts,
            (std::vector<BindGroupLayout>{kA, BindGroupLayout{}, BindGroupLayout{}, kD}))
      << "four slots, 1 and 2 empty";
  // GTAO makes one layout per pipeline: trace sees only kA, and apply sees kA and kB.
  const BuildPlan gtao_plan = plan_gtao("gtao", kA, kB);
  ASSERT_EQ(gtao_plan.layouts.size(), 2u);
  EXPECT_EQ(gtao_plan.layouts[0].label, "gtao trace");
  EXPECT_EQ(gtao_plan.layouts[0].bind_group_layouts, std::vector<BindGroupLayout>{kA});
  EXPECT_EQ(gtao_plan.layouts[1].label, "gtao apply");
  EXPECT_EQ(gtao_plan.layouts[1].bind_group_layouts, (std::vector<BindGroupLayout>{kA, kB}));
  EXPECT_EQ(gtao_plan.pipelines[0].layout, 0u);
  EXPECT_EQ(gtao_plan.pipelines[1].layout, 1u);
  // The triangle layout has no bind groups.
  EXPECT_TRUE(plan_triangle("triangle", {}).layouts.at(0).bind_group_layouts.empty());
  // Each of these builders puts its one layout into a one-element list.
  for (const BuildPlan& one :
       {plan_water("water", kC, {}), plan_sky("sky", kC, {}), plan_bloom("bloom", kC),
        plan_taa("taa", kC), plan_tonemap("tonemap", kC, TextureFormat::Rgba8Unorm),
        plan_portrait("portrait", kC), plan_cull("cull", kC)}) {
    ASSERT_EQ(one.layouts.size(), 1u);
    EXPECT_EQ(one.layouts[0].bind_group_layouts, std::vector<BindGroupLayout>{kC});
  }
}

TEST(BuilderPlans, VertexBufferLayouts) {
  struct Attr {
    VertexFormat format;
    std::uint64_t offset;
    std::uint32_t location;
  };
  struct Row {
    const char* what;
    VertexBufferLayout layout;
    std::uint64_t stride;
    VertexStepMode step;
    std::vector<Attr> attributes;
  };
  // Particles and stars read one per-instance buffer, the dome reads none, and portrait reads two
  // per-vertex buffers.
  const auto particles = render_at(plan_particles("p", kA, kB, {}), 0).vertex.buffers;
  const auto stars = render_at(plan_sky("sky", kA, {}), 1).vertex.buffers;
  const auto dome = render_at(plan_sky("sky", kA, {}), 0).vertex.buffers;
  const auto portrait = render_at(plan_portrait("portrait", kA), 0).vertex.buffers;
  ASSERT_EQ(particles.size(), 1u);
  ASSERT_EQ(stars.size(), 1u);
  EXPECT_TRUE(dome.empty());
  ASSERT_EQ(portrait.size(), 2u);
  using VF = VertexFormat;
  // Strides add up from the attributes. Particles put a float3 at 0, a float at 12 and a float4 at
  // 16, ending at 32. Stars end with a float3 at 16, so 28. Portrait buffer 0 is one float3, 12
  // bytes. Buffer 1 packs three 4-byte attributes at 0, 4 and 8, then float4s at 12, 28 and 44,
  // ending at 60; its locations start at 1 because buffer 0 uses location 0.
  const Row rows[] = {
      {"particles",
       particles[0],
       32,
       VertexStepMode::Instance,
       {{VF::Float32x3, 0, 0}, {VF::Float32, 12, 1}, {VF::Float32x4, 16, 2}}},
      {"stars",
       stars[0],
       28,
       VertexStepMode::Instance,
       {{VF::Float32x3, 0, 0}, {VF::Float32, 12, 1}, {VF::Float32x3, 16, 2}}},
      {"portrait 0", portrait[0], 12, VertexStepMode::Vertex, {{VF::Float32x3, 0, 0}}},
      {"portrait 1",
       portrait[1],
       60,
       VertexStepMode::Vertex,
       {{VF::Snorm16x2, 0, 1},
        {VF::Uint8x4, 4, 2},
        {VF::Unorm8x4, 8, 3},
        {VF::Float32x4, 12, 4},
        {VF::Float32x4, 28, 5},
        {VF::Float32x4, 44, 6}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.layout.array_stride, r.stride);
    EXPECT_EQ(r.layout.step_mode, r.step);
    // The ASSERT keeps the loop from indexing past a shorter attribute list.
    ASSERT_EQ(r.layout.attributes.size(), r.attributes.size());
    for (std::size_t i = 0; i < r.attributes.size(); ++i) {
      EXPECT_EQ(r.layout.attributes[i].format, r.attributes[i].format);
      EXPECT_EQ(r.layout.attributes[i].offset, r.attributes[i].offset);
      EXPECT_EQ(r.layout.attributes[i].shader_location, r.attributes[i].location);
    }
  }
}

// Each compute builder makes one layout holding kA and one pipeline per label and entry point
// pair.
TEST(BuilderPlans, ComputePipelines) {
  struct Row {
    BuildPlan plan;
    const char* layout;
    std::vector<std::pair<std::string, std::string>> label_entry;
  };
  const Row rows[] = {
      {plan_cull("cull", kA),
       "cull",
       {{"count", "count"}, {"offsets", "offsets"}, {"scatter", "scatter"}}},
      {plan_skinning("skinning", kA), "skinning", {{"skinning", "skin"}}},
      {plan_clusters("clusters", kA), "clusters", {{"bin lights", "bin_lights"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.layout);
    ASSERT_EQ(r.plan.layouts.size(), 1u);
    EXPECT_EQ(r.plan.layouts[0].label, r.layout);
    EXPECT_EQ(r.plan.layouts[0].bind_group_layouts, std::vector<BindGroupLayout>{kA});
    ASSERT_EQ(r.plan.pipelines.size(), r.label_entry.size());
    for (std::size_t i = 0; i < r.label_entry.size(); ++i) {
      // std::get throws if a compute plan holds a render descriptor.
      const auto& c = std::get<ComputePipelineDescriptor>(r.plan.pipelines[i].descriptor);
      EXPECT_EQ(c.label, r.label_entry[i].first);
      EXPECT_EQ(c.entry_point, r.label_entry[i].second);
      // None of these compute pipelines sets constants.
      EXPECT_TRUE(c.constants.empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Bad programs fail before the device is touched: the device here is null, and any call on it
// would crash the test.

TEST(BuildErrors, LibraryErrorsComeBackUnchangedBeforeAnyDeviceCall) {
  // A default-constructed device that is never called, so each error below must come from shader
  // lookup or checking first.
  Device none;
  const auto& tables = testing::standin_tables();
  // An unknown name fails with Kind::Unknown and a message that names it.
  const auto unknown = triangle(none, "no_such_program", {}, tables);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ShaderError::Kind::Unknown);
  EXPECT_EQ(unknown.error().fmt(), "no shader or program named no_such_program");

  // A name that is not a program in these tables also fails as Unknown, before any pipeline is
  // built.
  const auto not_a_program = scene(none, "cooked", params("cooked", false, {}), tables);
  ASSERT_FALSE(not_a_program);
  EXPECT_EQ(not_a_program.error().kind(), ShaderError::Kind::Unknown);

  // The listed entry replaces the triangle source in these tables, so triangle fails the check and
  // is reported as Invalid.
  const auto broken = testing::standin_tables_with("triangle", {"uniformity_broken"});
  const auto invalid = triangle(none, "triangle", {}, broken);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ShaderError::Kind::Invalid);
  // rfind from position 0 can only match at the start, so this checks that the message begins with
  // the prefix; the streamed message shows the full text on failure.
  EXPECT_EQ(invalid.error().fmt().rfind("triangle.wgsl is invalid:\n", 0), 0u)
      << invalid.error().fmt();

  // A taa source that does not parse fails as Parse, with a message that begins with the matching
  // prefix.
  const auto unparsable = testing::standin_tables_with("taa", {"not_wgsl"});
  const auto parse = taa(none, "taa", kA, unparsable);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind(), ShaderError::Kind::Parse);
  EXPECT_EQ(parse.error().fmt().rfind("taa.wgsl does not parse:\n", 0), 0u) << parse.error().fmt();
}

}  // namespace
}  // namespace qm_render::pipelines
