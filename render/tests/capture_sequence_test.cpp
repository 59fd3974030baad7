/*
 * Tests the capture module: camera-path validation and sampling, whole-sequence validation, and
 * the player that walks a timeline of shot cues. Keyframe::check_path and Sequence::check return
 * an expected-like value, either a checked result or an error message. A checked Sequence maps a
 * global time to a shot, its local time, an optional time of day and a camera pose.
 * Sequence::timeline builds a SequencePlayer, and successive Sequence::step calls advance it. Each
 * step fires the entries that have come due, updates the player's roofs and door state, and
 * returns no sample once the sequence ends.
 */
#include "render/capture/sequence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qm_render::capture {
namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The target defaults to the origin, so any position off the origin gives a key that passes the
// position-and-target check.
Keyframe key(float time, Vec3 position, Vec3 target = {0, 0, 0}) {
  return Keyframe{.time = time, .position = position, .target = target};
}

// Builds a shot that passes Sequence::check on its own: one key at time 0 at (0,1,0), no clock and
// default roofs. A test then changes one field to hit a single rule.
Shot shot(std::string name, float duration, std::vector<Cue> events = {}) {
  return Shot{.name = std::move(name),
              .duration_seconds = duration,
              .clock = std::nullopt,
              .roofs = {},
              .path = {key(0, {0, 1, 0})},
              .events = std::move(events)};
}

RoofMode cutaway(std::vector<RoofTile> tiles) {
  return RoofMode{RoofMode::Kind::Cutaway, std::move(tiles)};
}
const RoofMode kOn{RoofMode::Kind::On, {}};
// A default RoofMode; RoofsInForce shows it equals the roofs a shot() gets.
const RoofMode kAuto{};

// Success maps to an empty message, so every case compares one string.
std::string check_path(std::vector<Keyframe> path) {
  const auto checked = Keyframe::check_path(path);
  return checked ? std::string() : checked.error();
}

TEST(CapturePath, Checks) {
  struct Case {
    std::vector<Keyframe> path;
    std::string message;
  };
  const Case cases[] = {
      {{}, ""},
      {{key(0, {0, 1, 0})}, ""},
      {{key(-0.0F, {0, 1, 0})}, ""},
      {{key(-1, {0, 1, 0})}, "keyframes need finite positions and a time of zero or more"},
      {{key(kInf, {0, 1, 0})}, "keyframes need finite positions and a time of zero or more"},
      {{key(0, {kNaN, 1, 0})}, "keyframes need finite positions and a time of zero or more"},
      {{key(0, {0, 1, 0}, {0, 0, kInf})},
       "keyframes need finite positions and a time of zero or more"},
      {{key(1, {0, 1, 0}), key(1, {0, 2, 0})}, "keyframe times must increase"},
      {{key(2, {0, 1, 0}), key(1, {0, 2, 0})}, "keyframe times must increase"},
      {{key(0, {1, 2, 3}, {1, 2, 3})}, "a keyframe's position and target must differ"},
      // The first failing key decides, and within it the first rule.
      {{key(0, {1, 1, 1}, {1, 1, 1}), key(-1, {0, 1, 0})},
       "a keyframe's position and target must differ"},
      {{key(0, {0, 1, 0}), key(0, {kNaN, 0, 0})},
       "keyframes need finite positions and a time of zero or more"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_path(c.path), c.message);
  }
}

// Keys at 1, 3 and 4 s. Times outside that range clamp to the end keys. Inside it, position and
// target blend linearly: at 1.5 s the fraction is (1.5-1)/(3-1)=0.25, so the position is
// (0,0,0)+0.25*(8,4,0)=(2,1,0).
TEST(CapturePath, Sampling) {
  const std::vector<Keyframe> path{key(1, {0, 0, 0}, {4, 4, 4}), key(3, {8, 4, 0}, {4, 8, 4}),
                                   key(4, {0, 0, 10}, {1, 1, 1})};
  struct Case {
    float t;
    CameraPose pose;
  };
  const Case cases[] = {
      {-5, {{0, 0, 0}, {4, 4, 4}}},
      {1, {{0, 0, 0}, {4, 4, 4}}},
      {1.5F, {{2, 1, 0}, {4, 5, 4}}},
      {3, {{8, 4, 0}, {4, 8, 4}}},
      {3.5F, {{4, 2, 5}, {2.5F, 4.5F, 2.5F}}},
      {4, {{0, 0, 10}, {1, 1, 1}}},
      {kInf, {{0, 0, 10}, {1, 1, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Keyframe::sample_path(path, c.t), c.pose) << c.t;
  }
  // An empty path gives no pose, and a single key gives its pose at every time.
  EXPECT_EQ(Keyframe::sample_path({}, 0), std::nullopt);
  const std::vector<Keyframe> single{key(2, {1, 2, 3}, {0, 0, 0})};
  for (const float t : {0.0F, 2.0F, 9.0F}) {
    EXPECT_EQ(Keyframe::sample_path(single, t), (CameraPose{{1, 2, 3}, {0, 0, 0}}));
  }
}

std::string check_shots(std::vector<Shot> shots) {
  auto checked = Sequence::check(std::move(shots));
  return checked ? std::string() : checked.error();
}

Shot with_clock(Shot s, std::string start, std::string end) {
  s.clock = ShotClock{std::move(start), std::move(end)};
  return s;
}

TEST(CaptureShots, Checks) {
  const auto sub = [](Shot s, auto&& change) {
    change(s);
    return s;
  };
  struct Case {
    std::vector<Shot> shots;
    std::string message;
  };
  const std::string events_outside = "shot dusk: events must fall within the shot";
  const std::string incomplete =
      "shot dusk: a sound needs its ID, a marker its name and a door its prop ID";
  const Case cases[] = {
      {{}, "a sequence needs at least one shot"},
      {{shot("a", 1), shot("b", 1), shot("", 1)}, "shot 2 needs a name"},
      {{shot("intro", 1), shot("intro", 0)}, "two shots are named intro"},
      {{shot("dusk", 0)}, "shot dusk: duration_seconds must be above zero"},
      {{shot("dusk", -0.0F)}, "shot dusk: duration_seconds must be above zero"},
      {{shot("dusk", -1)}, "shot dusk: duration_seconds must be above zero"},
      {{shot("dusk", kNaN)}, "shot dusk: duration_seconds must be above zero"},
      {{shot("dusk", kInf)}, "shot dusk: duration_seconds must be above zero"},
      {{shot("night walk", 0)}, "shot night walk: duration_seconds must be above zero"},
      {{with_clock(shot("dusk", 1), "7:05", "7:05")}, ""},
      {{with_clock(shot("dusk", 1), "07:5", "8:00")}, "shot dusk: the clock needs two hh:mm times"},
      {{with_clock(shot("dusk", 1), "7:05", "24:00")},
       "shot dusk: the clock needs two hh:mm times"},
      {{with_clock(shot("dusk", 1), "12:60", "1:00")},
       "shot dusk: the clock needs two hh:mm times"},
      {{with_clock(shot("dusk", 1), "7.05", "1:00")}, "shot dusk: the clock needs two hh:mm times"},
      {{sub(shot("dusk", 1), [](Shot& s) { s.roofs = cutaway({}); })},
       "shot dusk: a cutaway needs a tile"},
      {{sub(shot("dusk", 1),
            [](Shot& s) {
              s.roofs = cutaway({{0, 0}});
            })},
       ""},
      {{sub(shot("dusk", 1), [](Shot& s) { s.path.clear(); })},
       "shot dusk: a shot needs a camera path"},
      {{sub(shot("dusk", 1),
            [](Shot& s) {
              s.path.push_back(key(0, {0, 2, 0}));
            })},
       "shot dusk: keyframe times must increase"},
      {{sub(shot("dusk", 1),
            [](Shot& s) {
              // A key exactly at the shot's duration fits, and 1.5 s in a 1 s shot does not.
              s.path.push_back(key(1, {0, 2, 0}));
            })},
       ""},
      {{sub(shot("dusk", 1),
            [](Shot& s) {
              s.path.push_back(key(1.5F, {0, 2, 0}));
            })},
       "shot dusk: keyframes must fall within the shot"},
      {{shot("dusk", 2, {{2, MarkerEvent{"end"}}})}, ""},
      {{shot("dusk", 2, {{-1, MarkerEvent{"m"}}})}, events_outside},
      {{shot("dusk", 2, {{std::nextafter(2.0F, 3.0F), MarkerEvent{"m"}}})}, events_outside},
      {{shot("dusk", 2, {{kNaN, MarkerEvent{"m"}}})}, events_outside},
      {{shot("dusk", 2, {{0, SoundEvent{"", std::nullopt}}})}, incomplete},
      {{shot("dusk", 2, {{0, MarkerEvent{""}}})}, incomplete},
      {{shot("dusk", 2, {{0, DoorEvent{"", true}}})}, incomplete},
      {{shot("dusk", 2, {{0, RoofsEvent{cutaway({})}}})}, "shot dusk: a cutaway needs a tile"},
      {{shot(
           "dusk", 2,
           {{0, RoofsEvent{kOn}}, {0, SoundEvent{"s", std::nullopt}}, {1, DoorEvent{"d", false}}})},
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_shots(c.shots), c.message);
  }
}

Sequence checked(std::vector<Shot> shots) {
  auto sequence = Sequence::check(std::move(shots));
  EXPECT_TRUE(sequence) << sequence.error();
  return std::move(sequence).value();
}

// Each shot runs 4 s, so the sequence totals 8. Clock values are minutes since midnight. The first
// shot runs from 22:00 (1320) to 2:00 (120) across midnight, a span of 240 minutes. At 2 s that
// gives 1320+120=1440, which wraps to 0. The second shot's equal clocks hold 360 throughout.
TEST(CaptureShots, SampleFindsTheShotAndItsClock) {
  Shot first = with_clock(shot("a", 4), "22:00", "2:00");
  first.path = {key(0, {0, 0, 0}, {1, 0, 0}), key(4, {4, 0, 0}, {1, 0, 0})};
  Shot second = with_clock(shot("b", 4), "6:00", "06:00");
  second.path = {key(0, {0, 0, 0}, {0, 1, 0}), key(4, {0, 0, 8}, {0, 1, 0})};
  const Sequence sequence = checked({first, second});
  EXPECT_EQ(sequence.total_seconds(), 8.0F);
  struct Case {
    float t;
    std::size_t shot;
    float shot_time;
    double time_of_day;
    CameraPose pose;
  };
  const Case cases[] = {
      {0, 0, 0, 1320, {{0, 0, 0}, {1, 0, 0}}},
      {2, 0, 2, 0, {{2, 0, 0}, {1, 0, 0}}},
      {3, 0, 3, 60, {{3, 0, 0}, {1, 0, 0}}},
      {3.9F, 0, 3.9F, 1320 + 240 * (3.9F / 4.0F) - 1440, {{3.9F, 0, 0}, {1, 0, 0}}},
      {4, 1, 0, 360, {{0, 0, 0}, {0, 1, 0}}},
      {6, 1, 2, 360, {{0, 0, 4}, {0, 1, 0}}},
      {9, 1, 4, 360, {{0, 0, 8}, {0, 1, 0}}},
  };
  for (const Case& c : cases) {
    const SequenceSample sample = sequence.sample(c.t);
    EXPECT_EQ(sample.shot, c.shot) << c.t;
    EXPECT_EQ(sample.shot_time, c.shot_time) << c.t;
    ASSERT_TRUE(sample.time_of_day) << c.t;
    EXPECT_NEAR(*sample.time_of_day, c.time_of_day, 1e-4) << c.t;
    EXPECT_EQ(sample.pose, c.pose) << c.t;
  }
  // A shot without a clock gives no time of day.
  EXPECT_EQ(checked({shot("plain", 1)}).sample(0.5F).time_of_day, std::nullopt);
}

// Cues sit at 1 s (cutaway), 1 s (auto) and 0.5 s (on), listed out of time order. Before the first
// cue the shot's own roofs hold, and equal times resolve in list order.
TEST(CaptureShots, RoofsInForce) {
  Shot first =
      shot("a", 2,
           {{1, RoofsEvent{cutaway({{1, 1}})}}, {1, RoofsEvent{kAuto}}, {0.5F, RoofsEvent{kOn}}});
  first.roofs = cutaway({{9, 9}});
  const Sequence sequence = checked({first, shot("b", 2)});
  EXPECT_EQ(sequence.roofs_at(0), cutaway({{9, 9}}));
  EXPECT_EQ(sequence.roofs_at(0.5F), kOn);
  EXPECT_EQ(sequence.roofs_at(1.5F), kAuto);  // two cues at 1 s: the later one in the list
  EXPECT_EQ(sequence.roofs_at(3), kAuto);     // the second shot's own setting
}

// Keeps only markers and sounds, as "shot:name" or "shot:sound id", so door and roof entries never
// appear in the comparisons.
std::vector<std::string> names(const std::vector<ShotEvent>& events) {
  std::vector<std::string> out;
  for (const ShotEvent& e : events) {
    if (const auto* marker = std::get_if<MarkerEvent>(&e.event)) {
      out.push_back(std::to_string(e.shot) + ":" + marker->name);
    } else if (const auto* sound = std::get_if<SoundEvent>(&e.event)) {
      out.push_back(std::to_string(e.shot) + ":sound " + sound->sound);
    }
  }
  return out;
}

TEST(CaptureTimeline, StepsDispatchDueEntries) {
  // Cues out of order in the list fire in time order.
  SequencePlayer player = Sequence::timeline(checked(
      {shot("only", 5, {{5, MarkerEvent{"c"}}, {0, MarkerEvent{"a"}}, {2.5F, MarkerEvent{"b"}}})}));
  // The three cues plus one more entry; RoofsDoorsAndShots refers to it as the shot's start entry.
  ASSERT_EQ(player.timeline.size(), 4U);
  struct Step {
    float t;
    bool sample;
    std::vector<std::string> fired;
  };
  const Step steps[] = {
      {0, true, {"0:a"}},    {2.4F, true, {}},
      {2.5F, true, {"0:b"}}, {1, true, {}},  // backwards: nothing again
      {5, false, {"0:c"}},   {6, false, {}},
  };
  for (const Step& s : steps) {
    std::vector<ShotEvent> events;
    const auto sample = Sequence::step(player, s.t, events);
    EXPECT_EQ(sample.has_value(), s.sample) << s.t;
    EXPECT_EQ(names(events), s.fired) << s.t;
  }
  EXPECT_TRUE(player.finished);
}

TEST(CaptureTimeline, EndCueReachesTheLastStep) {
  const auto play = [](bool last_flag) {
    SequencePlayer player =
        Sequence::timeline(checked({shot("only", 0.5F, {{0.5F, MarkerEvent{"end"}}})}));
    std::vector<ShotEvent> events;
    // 0.5 s at 60 steps a second: steps 0 to 29, the last at 29/60 s.
    bool sampled_all = true;
    for (std::uint32_t n = 0; n < 30; ++n) {
      const float t = static_cast<float>(n) / 60.0F;
      // The call comes before the &&, so every step runs even after one has returned no sample.
      sampled_all =
          Sequence::step(player, t, events, last_flag && n == 29).has_value() && sampled_all;
    }
    return std::tuple(names(events), player.finished, sampled_all);
  };
  // Marking the last step fires the end marker and ends the sequence, and that frame keeps its
  // sample.
  EXPECT_EQ(play(true), std::tuple(std::vector<std::string>{"0:end"}, true, true));
  // Without it the marker at the very end would wait for a step the run never takes.
  EXPECT_EQ(play(false), std::tuple(std::vector<std::string>{}, false, true));
}

// The sequence totals 2+2+1=5 s. Events are not cleared between the first two steps, so the bell
// fired at 1 s is still listed after the 1.5 s step.
TEST(CaptureTimeline, RoofsDoorsAndShots) {
  Shot first = shot("a", 2,
                    {{2, RoofsEvent{kOn}},
                     {0.5F, DoorEvent{"gate", true}},
                     {1, SoundEvent{"bell", std::nullopt}},
                     {1.5F, DoorEvent{"gate", false}},
                     {1.5F, DoorEvent{"barn", true}}});
  first.roofs = kAuto;
  Shot second = shot("b", 2, {{0, MarkerEvent{"second"}}, {0, RoofsEvent{kAuto}}});
  second.roofs = cutaway({{3, 4}});
  Shot third = shot("c", 1, {{0, RoofsEvent{kOn}}});
  third.roofs = cutaway({{5, 6}});
  SequencePlayer player = Sequence::timeline(checked({first, second, third}));
  EXPECT_EQ(player.roofs, kAuto);

  std::vector<ShotEvent> events;
  ASSERT_TRUE(Sequence::step(player, 0.5F, events));
  // Door state is a map keyed by prop ID, and it keeps the last value set.
  EXPECT_EQ(player.doors.at("gate"), true);
  ASSERT_TRUE(Sequence::step(player, 1.5F, events));
  EXPECT_EQ(player.doors.at("gate"), false);
  EXPECT_EQ(player.doors.at("barn"), true);
  EXPECT_EQ(names(events), std::vector<std::string>{"0:sound bell"});
  // Shot 0's cue at its very end comes before shot 1's start entry; shot 1's cue at 0 last.
  events.clear();
  // At 2 s, shot 0's roofs cue (on) fires first, then shot 1's start sets its cutaway, then shot
  // 1's cue at 0 sets auto, so auto is what remains.
  const auto sample = Sequence::step(player, 2, events);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->shot, 1U);
  EXPECT_EQ(player.roofs, kAuto);
  EXPECT_EQ(names(events), std::vector<std::string>{"1:second"});
  // The next shot's start restores its own roofs.
  ASSERT_TRUE(Sequence::step(player, 4, events));
  // Shot 2's start sets its cutaway, and then its own cue at 0 switches the roofs to on.
  EXPECT_EQ(player.roofs, kOn);
  EXPECT_FALSE(Sequence::step(player, 5, events));
  EXPECT_TRUE(player.finished);
  // Both doors remain after the sequence ends.
  EXPECT_EQ(player.doors.size(), 2U);
}

TEST(CaptureTimeline, OpeningRoofsAreThoseInForceAtZero) {
  // A cue at time 0 overrides the shot's own roofs before the first step.
  Shot first = shot("a", 1, {{0, RoofsEvent{cutaway({{1, 2}})}}});
  first.roofs = kOn;
  EXPECT_EQ(Sequence::timeline(checked({first})).roofs, cutaway({{1, 2}}));
}

}  // namespace
}  // namespace qm_render::capture
