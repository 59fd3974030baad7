#include "render/portrait/face.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qm_render::portrait {
namespace {

using enum FaceSlot;

constexpr std::array<float, 24> kBaseTalk{0,    0.55f, 0.1f, 0.8f,  0.25f, 0.5f, 0,    0.4f,
                                          0.8f, 0.12f, 0.7f, 0.2f,  0,     0,    0.6f, 0.25f,
                                          0.9f, 0.2f,  0.5f, 0.12f, 0.65f, 0.2f, 0,    0};

struct BlendCase {
  const char* what;
  const char* expression;
  FaceSlot kind;
  const char* name;
  float t;
  float weight;
};

TEST(FaceChannels, WeightsAsTabled) {
  const std::vector<BlendCase> cases{
      // Any text but the seven names talks plainly: base talk x 1.05, blinks, glances, raises.
      {"plain jaw at a key", "", Body, "jaw.open", 0.12f, 0.55f * 1.05f},
      {"plain jaw between keys", "talk.unknown", Mouth, "jaw.open", 0.345f,
       (0.1f + (0.8f - 0.1f) * 0.5f) * 1.05f},
      {"plain blink closed", "", EyeWhites, "blink", 0.97f, 1},
      {"plain blink open", "Talk.Angry", Pupils, "blink", 2.0f, 0},
      {"plain glance left", "", Pupils, "look.left", 0.5f, 0.32f},
      {"plain glance right", "", Pupils, "look.right", 2.5f, 0.36f},
      {"plain small raise", "", Brows, "brow.raise", 0.5f, 0.12f},
      {"plain, no squint", "", EyeWhites, "squint", 2.0f, 0},
      {"laughing blink closed", "talk.laughing", EyeWhites, "blink", 0.97f, 1},
      {"laughing blink half", "talk.laughing", EyeWhites, "blink", 2.0f, 0.65f},
      {"laughing jaw of the body", "talk.laughing", Body, "jaw.open", 1.15f, 0.9f * 1.3f},
      {"laughing jaw of the mouth", "talk.laughing", Mouth, "jaw.open", 1.15f, 1.3f},
      {"laughing, no glances", "talk.laughing", Pupils, "look.left", 0.5f, 0},
      {"laughing smile", "talk.laughing", Mouth, "mouth.smile", 1.0f, 1},
      {"laughing friendly brows", "talk.laughing", Brows, "brow.friendly", 1.0f, 0.42f},
      {"a kind the channel does not drive", "", EyeWhites, "look.left", 0.5f, 0},
      {"a name no channel has", "", Pupils, "look", 0.5f, 0},
      {"the end of the loop is its start", "", Body, "jaw.open", 4.0f, 0},
      {"angry squint", "talk.angry", EyeWhites, "squint", 2.0f, 0.75f},
      {"doubtful squint while blinking", "talk.doubtful", EyeWhites, "squint", 0.97f, 0},
      {"doubtful talk", "talk.doubtful", Mouth, "jaw.open", 0.92f, 0.65f},
      {"doubtful brow", "talk.doubtful", Brows, "brow.doubt", 1.2f, 1.0f},
      {"friendly raise", "talk.friendly", Brows, "brow.raise", 2.5f, 0.45f},
      {"friendly talk", "talk.friendly", Mouth, "jaw.open", 0.42f, 0.8f * 1.15f},
      {"concerned talk", "talk.concerned", Body, "jaw.open", 0.42f, 0.8f * 0.82f},
      {"concerned worry", "talk.concerned", Brows, "brow.worry", 2.5f, 0.55f},
      {"angry brows", "talk.angry", Brows, "brow.angry", 2.2f, 1.0f},
      {"surprised eyes wide", "talk.surprised", Pupils, "wide", 2.2f, 0.495f},
      {"surprised, no blink", "talk.surprised", EyeWhites, "blink", 0.97f, 0},
      {"surprised jaw of the body", "talk.surprised", Body, "jaw.open", 0.42f, 0.65f},
      {"surprised shocked brows", "talk.surprised", Brows, "brow.shocked", 0.3f, 1.0f},
  };
  for (const BlendCase& c : cases) {
    const FaceLibrary library = face::library(c.expression);
    EXPECT_NEAR(face::blend(library, c.kind, c.name, c.t), c.weight, 1e-5f) << c.what;
  }
}

TEST(FaceChannels, LoopEndsSampleLikeTheirWrappedTimes) {
  for (const char* expression : {"", "talk.laughing", "talk.doubtful", "talk.surprised"}) {
    const FaceLibrary library = face::library(expression);
    for (const FaceChannel& channel : library.channels) {
      for (const FaceSlot kind : channel.kinds) {
        EXPECT_FLOAT_EQ(face::blend(library, kind, channel.name, 4.0f),
                        face::blend(library, kind, channel.name, 0.0f))
            << expression << " " << channel.name;
        EXPECT_FLOAT_EQ(face::blend(library, kind, channel.name, -1.0f),
                        face::blend(library, kind, channel.name, 3.0f))
            << expression << " " << channel.name;
      }
    }
  }
}

TEST(FaceChannels, EveryCurveRunsOverTheLoop) {
  for (const char* expression :
       {"", "portrait.idle", "talk.angry", "talk.concerned", "talk.surprised", "talk.friendly",
        "talk.laughing", "talk.doubtful"}) {
    const FaceLibrary library = face::library(expression);
    ASSERT_EQ(library.channels.size(), 14u) << expression;
    for (const FaceChannel& channel : library.channels) {
      ASSERT_EQ(channel.times.size(), channel.values.size()) << expression << channel.name;
      EXPECT_EQ(channel.times.front(), 0.0f);
      EXPECT_EQ(channel.times.back(), 4.0f);
      for (std::size_t i = 1; i < channel.times.size(); ++i) {
        EXPECT_LT(channel.times[i - 1], channel.times[i]) << expression << channel.name << i;
      }
    }
    EXPECT_EQ(library.head_angles.front(), library.head_angles.back()) << expression;
  }
  EXPECT_EQ(face::library("talk.laughing").channels[5].times.size(), 37u);
  EXPECT_EQ(face::library("talk.doubtful").channels[6].times.size(), 16u);
}

TEST(FaceChannels, IdleNeverTalksButTurnsItsHead) {
  const FaceLibrary library = face::library("portrait.idle");
  for (int i = 0; i <= 400; ++i) {
    const float t = 0.01f * static_cast<float>(i);
    EXPECT_EQ(face::blend(library, Body, "jaw.open", t), 0.0f) << t;
    EXPECT_EQ(face::blend(library, Mouth, "jaw.open", t), 0.0f) << t;
  }
  EXPECT_FALSE(library.nod_only);
  const HeadSample at_one = face::sample(library, 1.0f);
  EXPECT_EQ(at_one.from, (Angles{1, -3, 1}));
  EXPECT_EQ(at_one.factor, 0.0f);
}

TEST(FaceChannels, SurprisedTalkAsTabled) {
  const std::vector<float> tabled{0,    0.9925f, 0.385f, 1.3f,   0.5875f, 0.925f, 0,     0.79f,
                                  1.3f, 0.412f,  1.195f, 0.52f,  0,       0,      1.06f, 0.5875f,
                                  1.3f, 0.52f,   0.925f, 0.412f, 1.1275f, 0.52f,  0,     0};
  const FaceLibrary library = face::library("talk.surprised");
  const FaceChannel& mouth = library.channels[6];
  ASSERT_EQ(mouth.values.size(), tabled.size());
  for (std::size_t i = 0; i < tabled.size(); ++i) {
    EXPECT_NEAR(mouth.values[i], tabled[i], 1e-6f) << i;
    EXPECT_NEAR(library.channels[5].values[i], tabled[i] * 0.5f, 1e-6f) << i;
  }
}

TEST(FaceChannels, PlainTalkScalesTheBaseValues) {
  const FaceLibrary library = face::library("anything");
  const FaceChannel& mouth = library.channels[6];
  ASSERT_EQ(mouth.values.size(), kBaseTalk.size());
  for (std::size_t i = 0; i < kBaseTalk.size(); ++i) {
    EXPECT_FLOAT_EQ(mouth.values[i], kBaseTalk[i] * 1.05f) << i;
  }
}

struct HeadCase {
  const char* expression;
  float t;
  Angles from;
  Angles to;
  float factor;
};

TEST(FaceChannels, HeadTrackAsTabled) {
  const std::vector<HeadCase> cases{
      {"", 1.0f, {3, -3, 1}, {-2, 2, 0}, 0},
      {"", 1.5f, {3, -3, 1}, {-2, 2, 0}, 0.5f},
      {"", 3.75f, {1, 3, -1}, {0, 0, 0}, 0.75f},
      {"", 4.0f, {0, 0, 0}, {3, -3, 1}, 0},
      {"", -1.0f, {1, 3, -1}, {0, 0, 0}, 0},
      {"talk.concerned", 2.5f, {-2, 2, 0}, {1, 3, -3}, 0.5f},
      {"talk.concerned", 0.5f, {0, 0, 0}, {3, -3, -6}, 0.5f},
      {"talk.friendly", 2.0f, {-2, 2, 3}, {1, 3, -1}, 0},
      {"talk.angry", 2.0f, {2, 2, 2}, {5, 0, -1}, 0},
      {"talk.doubtful", 1.0f, {-2, -4, -8}, {1, 3, -5}, 0},
      {"talk.surprised", 3.0f, {-6, 1, 1}, {-2, 0, 0}, 0},
      {"talk.laughing", 0.25f, {-20, 0, 0}, {-4, 0, 0}, 0.5f},
      {"talk.laughing", 0.75f, {-4, 0, 0}, {-20, 0, 0}, 0.5f},
  };
  for (const HeadCase& c : cases) {
    const HeadSample s = face::sample(face::library(c.expression), c.t);
    EXPECT_EQ(s.from, c.from) << c.expression << " " << c.t;
    EXPECT_EQ(s.to, c.to) << c.expression << " " << c.t;
    EXPECT_NEAR(s.factor, c.factor, 1e-6f) << c.expression << " " << c.t;
  }
  EXPECT_TRUE(face::library("talk.laughing").nod_only);
  EXPECT_EQ(face::library("talk.laughing").head_times.size(), 9u);
  EXPECT_FALSE(face::library("talk.friendly").nod_only);
}

}  // namespace
}  // namespace qm_render::portrait
