// The cast over a recording stand-in for the character operations: which operations each
// frame's entity lists cause, in order, and what the log says when they fail.

#include "render/characters/cast.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/tests/log_capture.hpp"

namespace qm_render::cast {
namespace {

// Wraps a string in a shared immutable string, the SharedText form that clip requests, seats, tags
// and model sets carry.
SharedText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Renders a merge key for the recorder's log lines: a Model key prints its set number and any
// other alternative prints "dressed". For example, the key from model_set("creature:horse") prints
// as "set 14".
std::string key_text(const characters::MergeKey& key) {
  if (const auto* model = std::get_if<characters::MergeKey::Model>(&key.value)) {
    return fmt::format("set {}", model->set);
  }
  return "dressed";
}

// Records every operation as one line; slots are handed out in order. Sets named "bad…" and
// looks whose body type is "bad" don't resolve; idles with a clip named "bad" don't fit.
class CastRecorder final : public CastCharacters {
 public:
  // Every recorded operation as one line, in call order; take_calls empties it between frames.
  std::vector<std::string> calls{};
  // The transform each slot was placed with, kept so tests can check where a character was put
  // before any steering.
  std::map<std::uint32_t, characters::Transform> placed{};
  // The last position steer received for each slot; it holds nullopt when the cast had no position
  // to give.
  std::map<std::uint32_t, std::optional<Vec3f>> positions{};
  std::map<std::uint32_t, float> opacity{};
  // Slots placed and not yet released; release removes them, so a test can see which characters
  // are still alive.
  std::set<std::uint32_t> live{};
  // The slot the next successful place or place_model hands out. Failed placements return before
  // take, so they neither record a line nor use a slot, and after N successful placements this
  // equals N.
  std::uint32_t next = 0;

  // A "bad" body type fails before anything is recorded, so a failed place leaves no call line
  // behind.
  std::expected<std::uint32_t, std::string> place(const Appearance::Worn& worn,
                                                  const characters::Transform& transform,
                                                  bool held) override {
    if (worn.look.body_type == "bad") return std::unexpected(std::string("no body type bad"));
    calls.push_back(fmt::format("place {} held={}", next, held));
    return take(transform);
  }
  // Set names starting with "bad" fail before recording, just as in model_set below.
  std::expected<std::uint32_t, std::string> place_model(
      std::string_view set, const characters::Transform& transform) override {
    if (set.starts_with("bad")) return std::unexpected(fmt::format("no model set {}", set));
    calls.push_back(fmt::format("place_model {} {}", next, set));
    return take(transform);
  }
  // The key's set number is the set name's length, so "creature:horse" gives 14. Lookups record no
  // call, so they never show in the expected call lists.
  std::expected<characters::MergeKey, std::string> model_set(std::string_view set) override {
    if (set.starts_with("bad")) return std::unexpected(fmt::format("no model set {}", set));
    return characters::MergeKey{
        characters::MergeKey::Model{.set = static_cast<std::uint32_t>(set.size())}};
  }
  // Every look whose body type isn't "bad" maps to the same Dressed key, and the lookup records
  // nothing.
  std::expected<characters::MergeKey, std::string> outfit(const Appearance::Worn& worn) override {
    if (worn.look.body_type == "bad") return std::unexpected(std::string("no body type bad"));
    return characters::MergeKey{characters::MergeKey::Dressed{}};
  }
  void restyle(std::uint32_t slot, characters::MergeKey key, bool held) override {
    calls.push_back(fmt::format("restyle {} {} held={}", slot, key_text(key), held));
  }
  // The call is recorded before the clips are checked, so a failing set_idles still shows in the
  // log. An empty idle list prints as "set_idles 0 seed=4", with no clip names.
  std::expected<void, std::string> set_idles(std::uint32_t slot,
                                             std::span<const qm_assets::NpcIdle> idles,
                                             std::uint64_t seed) override {
    std::string clips;
    for (const auto& idle : idles) clips += " " + idle.clip;
    calls.push_back(fmt::format("set_idles {}{} seed={}", slot, clips, seed));
    for (const auto& idle : idles) {
      if (idle.clip == "bad") return std::unexpected(std::string("no clip bad"));
    }
    return {};
  }
  // Only speed and motion go into the call line; the position is kept in positions instead.
  void steer(std::uint32_t slot, const std::optional<Vec3f>& position,
             const anim::LocomotionInput& input) override {
    calls.push_back(fmt::format("steer {} speed={} motion={}", slot, input.speed,
                                static_cast<int>(input.motion)));
    positions[slot] = position;
  }
  void play_clip(std::uint32_t slot, std::string_view clip, bool looping) override {
    calls.push_back(fmt::format("play_clip {} {} looping={}", slot, clip, looping));
  }
  void set_opacity(std::uint32_t slot, float value) override {
    calls.push_back(fmt::format("set_opacity {} {}", slot, value));
    opacity[slot] = value;
  }
  // Only removes the slot from live; placed, positions and opacity keep their entries.
  void release(std::uint32_t slot) override {
    calls.push_back(fmt::format("release {}", slot));
    live.erase(slot);
  }

  // The calls since the last look, then forgets them.
  std::vector<std::string> take_calls() { return std::exchange(calls, {}); }

 private:
  // Stores the transform under the current slot, marks it live and then advances next. Released
  // slots are never handed out again, so a returning entity gets a fresh number.
  std::uint32_t take(const characters::Transform& transform) {
    placed[next] = transform;
    live.insert(next);
    return next++;
  }
};

// Flat ground at height 2 for |x| and |z| below 100; render space is world space. One vehicle
// "bus" whose seats lie 3 m up.
class TestPlaces final : public CastPlaces {
 public:
  // Only the "bus" vehicle has seats. offset[0] becomes x and offset[1] becomes z, offset[2] is
  // ignored and the height is always 3, so {0.5, 1.5, 1.0} gives (0.5, 3, 1.5).
  std::optional<Vec3f> seat(std::string_view vehicle,
                            const std::array<double, 3>& offset) const override {
    if (vehicle != "bus") return std::nullopt;
    return Vec3f{static_cast<float>(offset[0]), 3.0f, static_cast<float>(offset[1])};
  }
  // A NaN coordinate fails both comparisons, so this returns a point for it. Only coordinates of
  // 100 or more in size give nullopt.
  std::optional<std::array<float, 3>> ground(double x, double z) const override {
    if (std::abs(x) >= 100 || std::abs(z) >= 100) return std::nullopt;
    return std::array<float, 3>{static_cast<float>(x), 2.0f, static_cast<float>(z)};
  }
};

// Each call builds a new object, so two equal calls give equal content behind different pointers.
// The tests use this to check that looks are compared by content.
std::shared_ptr<const Appearance> worn(
    std::vector<std::pair<std::string, std::string>> equipment = {},
    std::string body = "feminine") {
  Appearance::Worn w;
  w.look.body_type = std::move(body);
  w.equipment = std::move(equipment);
  return std::make_shared<const Appearance>(Appearance{.form = std::move(w)});
}

// Each clip becomes an idle with every {1, 2} and weight 1. The default single "wave" clip is what
// the call lists show after set_idles.
std::shared_ptr<const Appearance> model(std::string set,
                                        std::vector<std::string> clips = {"wave"}) {
  std::vector<qm_assets::NpcIdle> idles;
  for (auto& clip : clips)
    idles.push_back(qm_assets::NpcIdle{.clip = std::move(clip), .every = {1, 2}, .weight = 1});
  return std::make_shared<const Appearance>(Appearance{
      .form = Appearance::Model{
          .set = text(std::move(set)),
          .idles = std::make_shared<const std::vector<qm_assets::NpcIdle>>(std::move(idles))}});
}

// The default position (1, 2) lies on the test ground at (1, 2, 2).
EntityRecord entity(std::uint64_t id, std::shared_ptr<const Appearance> appearance, double x = 1,
                    double z = 2) {
  return EntityRecord{.id = id, .x = x, .z = z, .appearance = std::move(appearance)};
}

// The cast, recorder and places live as long as the harness, so each frame call runs one redress
// pass over the state left by the frames before it.
struct Harness {
  Cast cast{};
  CastRecorder characters{};
  TestPlaces places{};

  void frame(const std::vector<EntityRecord>& first, const std::vector<EntityRecord>& second = {}) {
    redress(cast, characters, first, second, places);
  }
};

// Trace: a is placed into slot 0 and b into slot 1. b's idles are seeded with its id, 9, and b has
// the default speed and motion of 0. In the second frame b is steered first and a is released
// after, and a's entry is gone.
TEST(Cast, NewEntitiesAreDressedSteeredAndReleased) {
  Harness h;
  EntityRecord a = entity(7, worn());
  a.speed = 1.5f;
  a.motion = 1;
  EntityRecord b = entity(9, model("creature:dog"));
  h.frame({a, b});
  EXPECT_EQ(h.characters.take_calls(),
            (std::vector<std::string>{"place 0 held=false", "steer 0 speed=1.5 motion=1",
                                      "place_model 1 creature:dog", "set_idles 1 wave seed=9",
                                      "steer 1 speed=0 motion=0"}));
  EXPECT_EQ(h.characters.positions[0], (Vec3f{1, 2, 2}));
  EXPECT_EQ(h.cast.entries.at(7).seen, 1u);
  EXPECT_EQ(h.cast.entries.at(7).fade, 1.0f);

  h.frame({b});
  EXPECT_EQ(h.characters.take_calls(),
            (std::vector<std::string>{"steer 1 speed=0 motion=0", "release 0"}));
  EXPECT_FALSE(h.cast.entries.contains(7));
  // Back again: a new character, dressed from scratch.
  h.frame({a, b});
  // Slot 2, not 0: the recorder never reuses slot numbers, so the returning entity is placed again
  // from scratch.
  EXPECT_EQ(h.characters.take_calls()[0], "place 2 held=false");
}

// New objects with equal content each frame must not cause any restyle, release or opacity call
// after the first placement. next stays at 2 because only two placements happen.
TEST(Cast, EqualAppearanceInANewObjectIsNotRedressed) {
  Harness h;
  for (int frame = 0; frame < 4; ++frame) {
    h.frame({entity(1, worn({{"mainHand", "knife"}})), entity(2, model("creature:cat"))});
  }
  for (const auto& call : h.characters.calls) {
    EXPECT_TRUE(call.starts_with("steer") || call.starts_with("place") ||
                call.starts_with("set_idles"))
        << call;
  }
  EXPECT_EQ(h.characters.next, 2u);
}

// Only the exact slot name "mainHand" makes held true; any difference in case, or another hand,
// does not. The second frame changes only the body type, which leads to a restyle that applies the
// same held rule.
TEST(Cast, MainHandHoldsByExactSlotName) {
  const std::pair<const char*, bool> cases[] = {
      {"mainHand", true}, {"mainhand", false}, {"MainHand", false}, {"offHand", false}};
  for (const auto& [slot, held] : cases) {
    SCOPED_TRACE(slot);
    Harness h;
    h.frame({entity(1, worn({{"head", "cap"}, {slot, "anything"}}))});
    EXPECT_EQ(h.characters.take_calls()[0], fmt::format("place 0 held={}", held));
    // Redressed into the same equipment on another body: the same rule.
    h.frame({entity(1, worn({{"head", "cap"}, {slot, "anything"}}, "masculine"))});
    EXPECT_EQ(h.characters.take_calls()[0], fmt::format("restyle 0 dressed held={}", held));
  }
}

// For each entity the order is restyle, then set_idles, then steer. The worn entity's idles are
// set to an empty list, which clears them. The model's new set gives key "set 14" and its new
// clips, still seeded with the id 5.
TEST(Cast, RedressClearsIdlesOfWornAndKeepsThoseOfModels) {
  Harness h;
  h.frame({entity(4, worn()), entity(5, model("creature:dog"))});
  h.characters.take_calls();
  h.frame(
      {entity(4, worn({}, "masculine")), entity(5, model("creature:horse", {"graze", "shake"}))});
  EXPECT_EQ(
      h.characters.take_calls(),
      (std::vector<std::string>{"restyle 0 dressed held=false", "set_idles 0 seed=4",
                                "steer 0 speed=0 motion=0", "restyle 1 set 14 held=false",
                                "set_idles 1 graze shake seed=5", "steer 1 speed=0 motion=0"}));
}

// Equal looks still get one slot each (0 and 1). When id 1 leaves, only its slot is released and
// slot 1 stays live.
TEST(Cast, EqualAppearancesAreDressedAloneAndOneLeavingKeepsTheOther) {
  Harness h;
  const auto look = worn({{"body", "coat"}});
  h.frame({entity(1, look), entity(2, worn({{"body", "coat"}}))});
  h.characters.take_calls();
  h.frame({entity(2, look)});
  EXPECT_EQ(h.characters.take_calls(),
            (std::vector<std::string>{"steer 1 speed=0 motion=0", "release 0"}));
  EXPECT_EQ(h.characters.live, (std::set<std::uint32_t>{1}));
}

// An id that appears in both lists gets one entry and one placement, but is steered once per list.
// The second list's (5, 6) lands last, giving (5, 2, 6).
TEST(Cast, EntityInBothListsIsSteeredTwiceAndTheSecondWins) {
  Harness h;
  const auto look = worn();
  h.frame({entity(3, look, 1, 1)}, {entity(3, look, 5, 6)});
  EXPECT_EQ(h.characters.take_calls(),
            (std::vector<std::string>{"place 0 held=false", "steer 0 speed=0 motion=0",
                                      "steer 0 speed=0 motion=0"}));
  EXPECT_EQ(h.characters.positions[0], (Vec3f{5, 2, 6}));
  EXPECT_EQ(h.cast.entries.size(), 1u);
}

// Opacity is applied only when the raw fade differs from the stored one, and the clamped value is
// what gets sent.
TEST(Cast, FadesApplyClampedAndOnlyWhenTheyChange) {
  struct Step {
    float fade;
    std::optional<float> applied;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Trace: the default 1.0 sends nothing. 1.7 differs and sends 1. A repeated 1.7 sends nothing.
  // -0.2 sends 0. 0.5 sends 0.5. NaN never equals itself, so it is sent unclamped on every frame.
  // The final 0.5 differs from NaN and is sent again.
  const Step steps[] = {{1.0f, std::nullopt},  {1.7f, 1.0f}, {1.7f, std::nullopt}, {-0.2f, 0.0f},
                        {-0.2f, std::nullopt}, {0.5f, 0.5f}, {nan, nan},           {nan, nan},
                        {0.5f, 0.5f}};
  Harness h;
  const auto look = worn();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.fade);
    EntityRecord e = entity(1, look);
    e.fade = step.fade;
    h.frame({e});
    std::vector<std::string> opacity;
    for (const auto& call : h.characters.take_calls()) {
      if (call.starts_with("set_opacity")) opacity.push_back(call);
    }
    if (step.applied) {
      EXPECT_EQ(opacity,
                (std::vector<std::string>{fmt::format("set_opacity 0 {}", *step.applied)}));
    } else {
      EXPECT_TRUE(opacity.empty());
    }
    // The entry keeps the raw value.
    const float kept = h.cast.entries.at(1).fade;
    // An equality check alone would fail for NaN, so both being NaN also counts as a match.
    EXPECT_TRUE(kept == step.fade || (std::isnan(kept) && std::isnan(step.fade)));
  }
}

// A clip plays once per new token. looping is true only for mode 1.
TEST(Cast, ClipTokenStartsItsClipOnce) {
  struct Step {
    std::optional<ClipRequest> clip;
    bool played;
  };
  const SharedText wave = text("wave");
  // Mode 2 plays nothing and also doesn't use up token 7, so the next step, which has the same
  // token and mode 0, still plays.
  const Step steps[] = {
      {std::nullopt, false},
      {ClipRequest{.clip = wave, .token = 5, .mode = 0}, true},
      {ClipRequest{.clip = wave, .token = 5, .mode = 0}, false},
      {ClipRequest{.clip = wave, .token = 6, .mode = 1}, true},
      {ClipRequest{.clip = wave, .token = 7, .mode = 2}, false},  // no request
      {ClipRequest{.clip = wave, .token = 7, .mode = 0}, true},
  };
  Harness h;
  const auto look = worn();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EntityRecord e = entity(1, look);
    e.clip = steps[i].clip;
    h.frame({e});
    std::vector<std::string> played;
    for (const auto& call : h.characters.take_calls()) {
      if (call.starts_with("play_clip")) played.push_back(call);
    }
    if (steps[i].played) {
      EXPECT_EQ(played, (std::vector<std::string>{
                            fmt::format("play_clip 0 wave looping={}", steps[i].clip->mode == 1)}));
    } else {
      EXPECT_TRUE(played.empty());
    }
  }
}

// Slots follow the list order: rider 0, off_bus 1, nowhere 2, broken 3, facing 4. An unknown
// vehicle, a point off the ground at x = 500 and a NaN x all leave their characters without a
// position.
TEST(Cast, PositionsComeFromSeatsOrTheGround) {
  Harness h;
  const auto look = worn();
  EntityRecord rider = entity(1, look);
  rider.seat = EntitySeat{.vehicle = text("bus"), .offset = {0.5, 1.5, 1.0}};
  EntityRecord off_bus = entity(2, look);
  off_bus.seat = EntitySeat{.vehicle = text("gone"), .offset = {0.5, 1.5, 1.0}};
  EntityRecord nowhere = entity(3, look, 500, 0);
  EntityRecord broken = entity(4, look, std::numeric_limits<double>::quiet_NaN(), 0);
  EntityRecord facing = entity(5, look);
  facing.facing = {1, 0};
  h.frame({rider, off_bus, nowhere, broken, facing});
  EXPECT_EQ(h.characters.positions[0], (Vec3f{0.5f, 3.0f, 1.5f}));
  for (const std::uint32_t slot : {1u, 2u, 3u}) {
    SCOPED_TRACE(slot);
    // Dressed at the origin and kept hidden until a position arrives.
    EXPECT_EQ(h.characters.positions[slot], std::nullopt);
    // Column 3 of the first three rows is the translation, so all zeros means the character was
    // placed at the origin.
    EXPECT_EQ(h.characters.placed[slot][0][3], 0.0f);
    EXPECT_EQ(h.characters.placed[slot][1][3], 0.0f);
    EXPECT_EQ(h.characters.placed[slot][2][3], 0.0f);
  }
  // Facing +x: a quarter turn.
  const auto expected =
      math::heading_transform({1, 2, 2}, static_cast<float>(std::atan2(1.0, 0.0)));
  EXPECT_EQ(h.characters.placed[4], expected);
}

// A record with no appearance gets no entry and causes no character operation at all.
TEST(Cast, EntitiesWithoutAppearanceAreNotTheCasts) {
  Harness h;
  EntityRecord prop{.id = 8, .tag = text("crate")};
  h.frame({prop});
  EXPECT_TRUE(h.cast.entries.empty());
  EXPECT_TRUE(h.characters.calls.empty());
}

TEST(Cast, FailuresAreLoggedAndNotRetriedUntilTheAppearanceChanges) {
  qm_render::testing::LogCapture log;
  Harness h;
  const auto bad_look = worn({}, "bad");
  h.frame({entity(1, bad_look), entity(2, model("creature:dog", {"bad"}))});
  // The creature was placed all the same.
  EXPECT_TRUE(h.cast.entries.at(2).dressed);
  h.frame({entity(1, worn({}, "bad"))});  // equal: not retried
  EXPECT_FALSE(h.cast.entries.at(1).dressed);
  h.frame({entity(1, worn())});  // changed: dressed now
  EXPECT_TRUE(h.cast.entries.at(1).dressed);
  h.frame({entity(1, worn({}, "bad"))});  // a dressed entity that can't take its new look
  EXPECT_TRUE(h.cast.entries.at(1).dressed);
  EXPECT_EQ(std::get<Appearance::Worn>(h.cast.entries.at(1).appearance->form).look.body_type,
            "bad");

  // Exactly three warnings: the repeated bad look in the second frame must add no line.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      R"x(WARN qm_render::cast: an entity isn't dressed error="no body type bad" )x"
      R"x(dress="Worn(Worn { look: NpcLook { body_type: \"bad\", skin: \"\", hair: None, )x"
      R"x(hair_fade: \"\", hair_colour: \"\", stubble: \"\", moustache: None, beard: None }, )x"
      R"x(equipment: [] })")x");
  EXPECT_EQ(lines[1],
            "WARN qm_render::cast: a creature's idles don't fit its set error=\"no clip bad\" "
            "set=creature:dog");
  EXPECT_EQ(lines[2],
            "WARN qm_render::cast: an entity didn't redress error=\"no body type bad\" key=1");
}

// Models differ by set or idle list, worn looks differ by equipment, and a worn look never equals
// a model.
TEST(Cast, AppearancesCompareByContent) {
  EXPECT_TRUE(same_appearance(model("a"), model("a")));
  EXPECT_FALSE(same_appearance(model("a"), model("b")));
  EXPECT_FALSE(same_appearance(model("a"), model("a", {"wave", "sit"})));
  EXPECT_FALSE(same_appearance(worn(), model("a")));
  EXPECT_FALSE(same_appearance(worn({{"mainHand", "knife"}}), worn({{"mainHand", "axe"}})));
  std::vector<qm_assets::NpcIdle> idles{qm_assets::NpcIdle{.clip = "wave", .weight = NAN}};
  const auto a = std::make_shared<const Appearance>(
      Appearance{.form = Appearance::Model{
                     .set = text("a"),
                     .idles = std::make_shared<const std::vector<qm_assets::NpcIdle>>(idles)}});
  // The same pointer counts as equal before any field is compared, so the NaN weight doesn't
  // matter here.
  EXPECT_TRUE(same_appearance(a, a));  // the same object
  const auto b = std::make_shared<const Appearance>(*a);
  // A copy has equal fields, but its NaN weight compares unequal, so the content check fails.
  EXPECT_FALSE(same_appearance(a, b));  // a NaN never matches
  EXPECT_EQ(debug_form(*model("creature:dog")),
            "Model(Model { set: \"creature:dog\", idles: [\"wave\"] })");
}

// Index 1 skips the place call. Motion 9 is sent as 0, and an infinite speed is sent as 0.
TEST(Cast, UnknownMotionsStandIdleAndBrokenSpeedsStandStill) {
  Harness h;
  EntityRecord e = entity(1, worn());
  e.motion = 9;
  e.speed = std::numeric_limits<float>::infinity();
  h.frame({e});
  EXPECT_EQ(h.characters.take_calls()[1], "steer 0 speed=0 motion=0");
}

}  // namespace
}  // namespace qm_render::cast
