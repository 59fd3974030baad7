#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anim/idles.hpp"
#include "anim/locomotion.hpp"
#include "anim/sample.hpp"
#include "tools/cooked/characters.hpp"

namespace {

using namespace anim;
using qm_assets::CharacterAsset;
using qm_assets::JointTransform;
using qm_assets::NpcIdle;
using qm_cooked::CharacterSpec;
using qm_cooked::marker_pose;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A parsed set kept with its container, at a stable address for MotionSet's pointer.
struct Fixture {
  qm_assets::CookedContainer container;
  CharacterAsset set;
  MotionSet motions;
};

std::unique_ptr<Fixture> load(const CharacterSpec& recipe) {
  auto container = qm_cooked::parse(qm_cooked::character_file(recipe));
  auto set = CharacterAsset::parse(container);
  if (!set) throw std::runtime_error(set.error().to_string());
  auto f = std::make_unique<Fixture>(Fixture{std::move(container), *set, {}});
  auto motions = MotionSet::create(f->set, {});
  if (motions) f->motions = *motions;
  return f;
}

// The sample character plus "run" (stride 2, 0.5 s) and a few clips for sampling tests.
CharacterSpec test_character() {
  CharacterSpec s = qm_cooked::sample_character();
  s.add_clip("run", 2, 0.5f, 2.0f, true, [](auto f, auto j) { return marker_pose(f, j, 3); });
  s.add_clip("pair", 2, 1.0f / 30.0f, 0, false,
             [](auto f, auto j) { return marker_pose(f, j, 4); });
  s.add_clip("loop3", 3, 3.0f / 30.0f, 0, true,
             [](auto f, auto j) { return marker_pose(f, j, 5); });
  s.add_clip("single", 1, 1.0f, 0, true, [](auto f, auto j) { return marker_pose(f, j, 6); });
  s.add_clip("long", 2, 1e30f, 0, false, [](auto f, auto j) { return marker_pose(f, j, 7); });
  return s;
}

std::vector<JointTransform> sample_named(const CharacterAsset& set, const char* name, float t) {
  std::vector<JointTransform> out(set.joint_count());
  sample_clip(set, *set.clip(name), t, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sampling

TEST(SampleClip, SamplesOnAndBetweenKeys) {
  const auto f = load(test_character());
  struct Case {
    const char* clip;
    float t;
    float frame;  // the expected translation x (frames are marked by their number); NaN: NaN
  };
  const Case cases[] = {
      {"pair", 0.0f, 0.0f},     // on the first key
      {"pair", 0.5f, 0.5f},     // halfway between two keys 1/30 s apart
      {"pair", 1.0f, 1.0f},     // on the last key
      {"pair", 1.5f, 1.0f},     // a clip played once clamps past its end
      {"pair", -2.0f, 0.0f},    // and before its start
      {"loop3", 1.25f, 0.75f},  // a looping clip takes the fraction: 0.25 x 3 samples
      {"loop3", -0.5f, 1.5f},   // also of negative times
      {"loop3", 0.9f, 2.0f},    // past its last key it holds it, never blending back to the first
      {"long", 1.0f, 1.0f},     // a position beyond 32 bits saturates to the last frame
      {"long", kInf, 1.0f},
      {"pair", kNaN, kNaN},    // NaN reaches the conversion as frames 0 and 1, a NaN between...
      {"single", kInf, 0.0f},  // ...but a single frame has nothing between (inf - floor(inf))
  };
  for (const Case& c : cases) {
    const auto pose = sample_named(f->set, c.clip, c.t);
    if (std::isnan(c.frame)) {
      // Between frame 0 and 1 by a NaN fraction: the frames read are still in range.
      EXPECT_EQ(frame_pair(2, kNaN).a, 0u) << c.clip << " " << c.t;
      EXPECT_TRUE(std::isnan(pose[1].translation[0])) << c.clip << " " << c.t;
      continue;
    }
    EXPECT_NEAR(pose[1].translation[0], c.frame, 1e-5f) << c.clip << " " << c.t;
    EXPECT_EQ(pose[1].translation[1], 1.0f) << "joint 1 reads its own sample";
  }
}

TEST(SampleClip, ConvertsPositionsWithSaturation) {
  struct Case {
    std::uint32_t frames;
    float position;
    std::uint32_t a, b;
    float fraction;
  };
  const Case cases[] = {
      {3, 0.0f, 0, 1, 0.0f}, {3, 1.25f, 1, 2, 0.25f}, {3, 2.0f, 2, 2, 0.0f},
      {3, 7.5f, 2, 2, 0.0f}, {3, 5e9f, 2, 2, 0.0f},   {3, kInf, 2, 2, 0.0f},
      {1, 0.5f, 0, 0, 0.0f}, {1, kNaN, 0, 0, 0.0f},   {3, -kInf, 0, 1, -kInf},
  };
  for (const Case& c : cases) {
    const FramePair p = frame_pair(c.frames, c.position);
    EXPECT_EQ(p.a, c.a) << c.position;
    EXPECT_EQ(p.b, c.b) << c.position;
    EXPECT_EQ(p.fraction, c.fraction) << c.position;
  }
  const FramePair nan = frame_pair(3, kNaN);
  EXPECT_EQ(nan.a, 0u);
  EXPECT_EQ(nan.b, 1u);
}

TEST(BlendTransform, InterpolatesAlongTheShorterArc) {
  JointTransform a;
  JointTransform b;
  b.translation = {2, 4, 6};
  b.scale = {3, 1, 1};
  const float h = std::sqrt(0.5f);
  b.rotation = {0, 0, -h, -h};  // 90 degrees about z, as its negated twin
  const JointTransform m = blend_transform(a, b, 0.5f);
  EXPECT_EQ(m.translation, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(m.scale, (std::array<float, 3>{2, 1, 1}));
  // 45 degrees about z, with a positive w: the negated quaternion was flipped first.
  EXPECT_NEAR(m.rotation[2], std::sin(std::numbers::pi_v<float> / 8), 1e-6f);
  EXPECT_NEAR(m.rotation[3], std::cos(std::numbers::pi_v<float> / 8), 1e-6f);

  JointTransform zero = a;
  zero.rotation = {0, 0, 0, 0};
  EXPECT_EQ(blend_transform(zero, zero, 0.5f).rotation, zero.rotation)
      << "a vanishing blend keeps a's rotation";

  std::vector<JointTransform> list(3);
  const std::vector<JointTransform> target(2, b);
  blend_transforms(list, target, 1.0f);
  EXPECT_EQ(list[1].translation, b.translation);
  EXPECT_EQ(list[2], JointTransform{}) << "only the shorter length is blended";
}

// ---------------------------------------------------------------------------------------------
// Motion sets

TEST(MotionSet, ResolvesClipsWithFallbacks) {
  const auto f = load(qm_cooked::sample_character());
  const std::string_view spine[] = {"spine", "head"};
  const auto set = MotionSet::create(f->set, spine);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->run.name, set->walk.name) << "no run clip: runs with walk";
  EXPECT_EQ(set->sit_drive.name, set->idle.name) << "no sit-drive clip: sits with idle";

  const std::string_view missing[] = {"spine", "tail", "wing"};
  EXPECT_EQ(MotionSet::create(f->set, missing).error(), "tail");

  CharacterSpec no_walk = qm_cooked::sample_character();
  no_walk.strings.texts[no_walk.clips[1].name] = "stroll";
  const auto g = load(no_walk);
  EXPECT_EQ(MotionSet::create(g->set, {}).error(), "walk");
  EXPECT_EQ(MotionSet::create(g->set, missing).error(), "tail") << "joints come first";
  no_walk.strings.texts[no_walk.clips[0].name] = "rest";
  EXPECT_EQ(MotionSet::create(load(no_walk)->set, {}).error(), "idle");
}

// ---------------------------------------------------------------------------------------------
// Locomotion

TEST(Locomotion, KeepsThePhaseOnlyBetweenStridingMotions) {
  const auto f = load(test_character());
  Locomotion loco;
  loco.current.phase = 0.5f;
  loco.update(f->motions, {.speed = 0, .motion = Motion::Walk}, 0.0f);
  EXPECT_EQ(loco.current.motion, Motion::Walk);
  EXPECT_EQ(loco.current.phase, 0.0f) << "idle (stride 0) to walk starts at 0";
  loco.update(f->motions, {.speed = 0, .motion = Motion::Walk}, 0.25f);
  EXPECT_FLOAT_EQ(loco.current.phase, 0.25f);
  loco.update(f->motions, {.speed = 0, .motion = Motion::Run}, 0.0f);
  EXPECT_FLOAT_EQ(loco.current.phase, 0.25f) << "walk to run keeps its phase";
  ASSERT_TRUE(loco.previous);
  EXPECT_EQ(loco.previous->motion, Motion::Walk);
  loco.update(f->motions, {.speed = 0, .motion = Motion::Idle}, 0.0f);
  EXPECT_EQ(loco.current.phase, 0.0f) << "run to idle starts idle at 0";
  EXPECT_EQ(loco.previous->motion, Motion::Run) << "an older previous is dropped";
}

TEST(Locomotion, ClampsTheStrideRate) {
  const auto f = load(test_character());  // walk: 1 s, stride 1
  struct Case {
    float speed;
    float phase_after_quarter_second;
  };
  const Case cases[] = {
      {0.0f, 0.25f},     // own rate
      {2.0f, 0.5f},      // speed / stride
      {1000.0f, 0.75f},  // at most three times its own rate
      {0.01f, 0.0625f},  // at least a quarter of it
      {kNaN, 0.25f},     // not above 0: own rate
      {kInf, 0.75f},
  };
  for (const Case& c : cases) {
    Locomotion loco;
    loco.current = {0.0f, Motion::Walk};
    loco.update(f->motions, {.speed = c.speed, .motion = Motion::Walk}, 0.25f);
    EXPECT_FLOAT_EQ(loco.current.phase, c.phase_after_quarter_second) << c.speed;
  }
}

TEST(Locomotion, KeepsPhasesInRangeForNonFiniteInputs) {
  CharacterSpec recipe = test_character();
  recipe.clips[1].duration = kNaN;  // walk
  const auto f = load(recipe);
  for (const float dt : {kNaN, kInf, -kInf, 1e30f, -0.1f}) {
    Locomotion loco;
    loco.current = {0.5f, Motion::Walk};
    loco.update(f->motions, {.speed = 1, .motion = Motion::Walk}, dt);
    EXPECT_GE(loco.current.phase, 0.0f) << dt;
    EXPECT_LT(loco.current.phase, 1.0f) << dt;
  }
  Locomotion loco;
  loco.current = {0.5f, Motion::Walk};
  loco.update(f->motions, {.speed = 0, .motion = Motion::Walk}, 0.25f);
  EXPECT_EQ(loco.current.phase, 0.5f) << "a clip whose duration is not a number stands still";
}

TEST(Locomotion, CrossFadesOverAFifthOfASecond) {
  const auto f = load(test_character());
  Locomotion loco;
  PoseScratch scratch;
  std::vector<qm_assets::PaletteMatrix> palette(4), attach(2);
  loco.update(f->motions, {.motion = Motion::Walk}, 0.05f);
  EXPECT_FLOAT_EQ(loco.fade, 0.25f);
  loco.pose(f->motions, scratch, palette, attach);
  // Idle (tag 0) blended a quarter toward walk (tag 1).
  EXPECT_FLOAT_EQ(scratch.locals[2].translation[2], 0.25f);
  for (int i = 0; i < 3; ++i) loco.update(f->motions, {.motion = Motion::Walk}, 0.05f);
  EXPECT_EQ(loco.fade, 1.0f);
  EXPECT_FALSE(loco.previous);
  loco.pose(f->motions, scratch, palette, attach);
  std::vector<JointTransform> walk(4);
  sample_clip(f->set, f->motions.walk, loco.current.phase, walk);
  EXPECT_EQ(std::vector<JointTransform>(scratch.locals.begin(), scratch.locals.begin() + 4), walk);
  // The buffers grew once; later frames reuse them.
  const auto* locals_data = scratch.locals.data();
  const auto* models_data = scratch.models.data();
  loco.pose(f->motions, scratch, palette, attach);
  EXPECT_EQ(scratch.locals.data(), locals_data);
  EXPECT_EQ(scratch.models.data(), models_data);
  // Palette from the posed locals: the root sits at the walk sample's translation.
  EXPECT_FLOAT_EQ(palette[0][3], walk[0].translation[0]);
  EXPECT_FLOAT_EQ(palette[0][11], 1.0f);
}

TEST(Locomotion, SmoothsTheHeadingTheShortWayRound) {
  const auto f = load(test_character());
  Locomotion loco;
  loco.heading = 3.0f;
  const float dt = 0.05f;
  const float k = 1.0f - std::exp(-dt / 0.1f);
  const float turned = loco.update(f->motions, {.heading = -3.0f}, dt);
  const float through_pi = 2.0f * std::numbers::pi_v<float> - 6.0f;  // about 0.283 rad
  EXPECT_NEAR(turned, 3.0f + k * through_pi, 1e-5f);
  EXPECT_EQ(loco.heading, turned);
  loco.heading = 0.0f;
  EXPECT_NEAR(loco.update(f->motions, {.heading = 1.0f}, dt), k, 1e-6f);
}

// A target or step that is not a number used to leave the heading NaN for good.
TEST(Locomotion, AHeadingSurvivesNonFiniteTargetsAndSteps) {
  const auto f = load(test_character());
  const float dt = 0.05f;
  const float k = 1.0f - std::exp(-dt / 0.1f);
  struct Case {
    float start, target, step;
  };
  for (const Case c : {Case{0.5f, kNaN, dt}, Case{0.5f, kInf, dt}, Case{0.5f, -kInf, dt},
                       Case{0.5f, 1.0f, kNaN}, Case{kNaN, 1.0f, dt}}) {
    SCOPED_TRACE(::testing::Message() << c.start << " toward " << c.target << " by " << c.step);
    Locomotion loco;
    loco.heading = c.start;
    const float kept = loco.update(f->motions, {.heading = c.target}, c.step);
    EXPECT_TRUE(std::isfinite(kept));
    const float next = loco.update(f->motions, {.heading = 1.0f}, dt);
    EXPECT_NEAR(next, kept + k * (1.0f - kept), 1e-6f);
  }
}

TEST(Locomotion, PlaysClipsByName) {
  const auto f = load(test_character());
  Locomotion loco;
  EXPECT_FALSE(loco.play_clip(f->motions, "dance", false));
  EXPECT_EQ(loco.extra.state, ExtraState::None);
  ASSERT_TRUE(loco.play_clip(f->motions, "wave", false));
  EXPECT_EQ(loco.extra.duration, 0.5f);
  EXPECT_TRUE(loco.play_clip(f->motions, "pair", false)) << "a clip played once can be replaced";
  ASSERT_TRUE(loco.play_clip(f->motions, "loop3", true));
  EXPECT_FALSE(loco.play_clip(f->motions, "wave", false)) << "a looping clip is never replaced";
  EXPECT_EQ(loco.extra.state, ExtraState::Looping);
  for (int i = 0; i < 100; ++i) loco.update(f->motions, {}, 0.1f);
  EXPECT_EQ(loco.extra.state, ExtraState::Looping);

  Locomotion once;
  ASSERT_TRUE(once.play_clip(f->motions, "wave", false));
  once.update(f->motions, {}, 0.1f);
  PoseScratch scratch;
  std::vector<qm_assets::PaletteMatrix> palette(4), attach(2);
  once.pose(f->motions, scratch, palette, attach);
  // 0.1 s in: half of the 0.2 s envelope toward the wave (tag 2) over the idle (tag 0).
  EXPECT_NEAR(scratch.locals[3].translation[2], 1.0f, 1e-5f);
  for (int i = 0; i < 4; ++i) once.update(f->motions, {}, 0.1f);
  EXPECT_EQ(once.extra.state, ExtraState::None) << "ends at its duration";
}

// ---------------------------------------------------------------------------------------------
// Idles

NpcIdle idle_of(std::string clip, float weight,
                qm_assets::IdleMode mode = qm_assets::IdleMode::Takeover,
                std::vector<std::string> bones = {}, std::array<float, 2> every = {1, 3}) {
  return NpcIdle{std::move(clip), every, weight, mode, std::move(bones)};
}

TEST(Idles, ResolveClipsBonesAndWeights) {
  const auto f = load(test_character());
  using qm_assets::IdleMode;
  const std::vector<NpcIdle> list = {idle_of("wave", -2, IdleMode::Overlay, {"hand_R", "head"}),
                                     idle_of("pair", 1, IdleMode::Takeover, {"no such bone"})};
  const auto idles = idles::resolve(list, f->set);
  ASSERT_TRUE(idles);
  ASSERT_EQ(idles->size(), 2u);
  EXPECT_EQ((*idles)[0].mask, (std::vector<std::uint8_t>{0, 0, 1, 1}));
  EXPECT_EQ((*idles)[0].weight, 0.0f) << "a negative weight counts as 0";
  EXPECT_EQ((*idles)[0].duration, 0.5f);
  EXPECT_EQ((*idles)[0].clip, *f->set.clip_index("wave"));
  EXPECT_FALSE((*idles)[1].mask)
      << "takeover idles move the whole body; their bones are not looked up";

  EXPECT_EQ(idles::resolve(std::vector{idle_of("dance", 1)}, f->set).error(), "no clip dance");
  EXPECT_EQ(
      idles::resolve(std::vector{idle_of("wave", 1, IdleMode::Overlay, {"tail"})}, f->set).error(),
      "no bone tail");
  EXPECT_EQ(IdlePlayer::create(std::vector{idle_of("dance", 1)}, f->set, 1).error(),
            "no clip dance");
  EXPECT_EQ(
      IdlePlayer::create(std::vector{idle_of("wave", 0), idle_of("pair", 0)}, f->set, 1).error(),
      "no idle has a weight");
  EXPECT_EQ(IdlePlayer::create(std::vector{idle_of("wave", -1), idle_of("pair", kNaN)}, f->set, 1)
                .error(),
            "no idle has a weight");
}

TEST(Idles, DrawsFromSplitMix64) {
  const auto f = load(test_character());
  // SplitMix64 seeded with 0 gives 0xE220A8397B1DCDAF, then 0x6E789E6AA1B965F4: the top 24
  // bits make the draws 0xE220A8 / 2^24 (about 0.883) and 0x6E789E / 2^24 (about 0.432).
  const float r1 = static_cast<float>(0xE220A8) / 16777216.0f;
  const float r2 = static_cast<float>(0x6E789E) / 16777216.0f;
  const auto player =
      IdlePlayer::create(std::vector{idle_of("wave", 1, qm_assets::IdleMode::Takeover, {}, {0, 1}),
                                     idle_of("pair", 1, qm_assets::IdleMode::Takeover, {}, {2, 6})},
                         f->set, 0);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->state, IdleState::Waiting);
  EXPECT_EQ(player->next, 1u) << "2 x 0.883 passes the first weight";
  EXPECT_FLOAT_EQ(player->wait, 2.0f + r2 * 4.0f);
  EXPECT_GT(r1, 0.5f);
}

TEST(Idles, RepeatsForTheSameSeedAndSkipsZeroWeights) {
  const auto f = load(test_character());
  const std::vector<NpcIdle> list = {idle_of("wave", 1), idle_of("pair", 2),
                                     idle_of("loop3", 0.5f)};
  auto a = *IdlePlayer::create(list, f->set, 42);
  auto b = *IdlePlayer::create(list, f->set, 42);
  std::vector<std::size_t> counts(3);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(a.next, b.next);
    ASSERT_EQ(a.wait, b.wait);
    EXPECT_GE(a.wait, 1.0f);
    EXPECT_LT(a.wait, 3.0f);
    ++counts[a.next];
    a.pick_next();
    b.pick_next();
  }
  EXPECT_GT(counts[1], counts[0]) << "weight 2 is picked more often than weight 1";
  EXPECT_GT(counts[2], 0u);

  auto only_first =
      *IdlePlayer::create(std::vector{idle_of("wave", 1), idle_of("pair", 0)}, f->set, 7);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(only_first.next, 0u);
    only_first.pick_next();
  }
}

TEST(Idles, ScheduleWaitPlayAndFadeOut) {
  const auto f = load(test_character());
  Locomotion loco;
  IdlePlayer::set(
      loco,
      *IdlePlayer::create(
          std::vector{idle_of("wave", 1, qm_assets::IdleMode::Takeover, {}, {1, 1})}, f->set, 3));
  ASSERT_TRUE(loco.idle);
  IdlePlayer& p = *loco.idle;
  EXPECT_EQ(p.wait, 1.0f);
  loco.update(f->motions, {.motion = Motion::Walk}, 0.5f);
  EXPECT_EQ(p.wait, 1.0f) << "moving pauses the countdown";
  loco.update(f->motions, {.motion = Motion::Idle}, 0.75f);
  EXPECT_EQ(p.state, IdleState::Waiting);
  EXPECT_FLOAT_EQ(p.wait, 0.25f);
  loco.update(f->motions, {.motion = Motion::Idle}, 0.375f);
  EXPECT_EQ(p.state, IdleState::Playing);
  EXPECT_FLOAT_EQ(p.elapsed, 0.125f) << "the overshoot carries into the clip";

  // Playing takes over the idle pose with the 0.2 s envelope: 0.125 / 0.2 toward the wave.
  PoseScratch scratch;
  std::vector<qm_assets::PaletteMatrix> palette(4), attach(2);
  loco.fade = 1;
  loco.previous.reset();
  loco.pose(f->motions, scratch, palette, attach);
  EXPECT_NEAR(scratch.locals[0].translation[2], 2.0f * 0.625f, 1e-5f);

  loco.update(f->motions, {.motion = Motion::Walk}, 0.05f);
  EXPECT_EQ(p.state, IdleState::Fading);
  EXPECT_FLOAT_EQ(p.fading, 0.05f);
  loco.update(f->motions, {.motion = Motion::Walk}, 0.1f);
  EXPECT_EQ(p.state, IdleState::Fading);
  loco.update(f->motions, {.motion = Motion::Walk}, 0.05f);
  EXPECT_EQ(p.state, IdleState::Waiting) << "0.2 s of fading ends the idle";

  IdlePlayer::set(loco, std::nullopt);
  EXPECT_FALSE(loco.idle);
}

TEST(Idles, OverlayMovesOnlyMaskedJoints) {
  const auto f = load(test_character());
  Locomotion loco;
  IdlePlayer::set(
      loco, *IdlePlayer::create(
                std::vector{idle_of("wave", 1, qm_assets::IdleMode::Overlay, {"hand_R"}, {0, 0})},
                f->set, 9));
  loco.update(f->motions, {}, 0.25f);  // wait 0: plays, 0.25 s in, past the envelope's rise
  ASSERT_EQ(loco.idle->state, IdleState::Playing);
  std::vector<JointTransform> out(4);
  std::vector<JointTransform> scratch;
  loco.sample(f->motions, Motion::Idle, 0.0f, out, scratch);
  EXPECT_EQ(out[2].translation[2], 2.0f) << "hand_R follows the wave in full";
  EXPECT_EQ(out[3].translation[2], 0.0f) << "the head keeps the idle pose";
  EXPECT_EQ(out[0].translation[2], 0.0f);
  EXPECT_EQ(scratch.size(), 4u);
  loco.sample(f->motions, Motion::Walk, 0.0f, out, scratch);
  EXPECT_EQ(out[2].translation[2], 1.0f) << "no overlay on other motions";
}

}  // namespace
