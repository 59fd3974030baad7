#pragma once
// The dialogue portrait's moving face: for an expression, a fixed set of keyframe curves over
// a 4-second loop (the face channels) that weight the subject's face morphs, and a head track
// that turns its head. Built in code; building is cheap and happens when a speaker's entry is
// built or its expression changes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm_render::portrait {

// Which part of the face a morph belongs to; the channels name the kinds they drive.
enum class FaceSlot : std::uint8_t {
  Body = 0,       // parts of the body region and facial hair
  EyeWhites = 1,  // "portrait.eye-whites"
  Pupils = 2,     // "portrait.pupils"
  Mouth = 3,      // "portrait.mouth"
  Brows = 4,      // "portrait.brows"
};

// One keyframe curve: times strictly increasing from 0 to 4.0, one value per time.
struct FaceChannel {
  std::vector<float> times{};
  std::vector<float> values{};
  std::vector<FaceSlot> kinds{};  // the morph kinds it drives
  std::string name{};
};

using Angles = std::array<float, 3>;  // degrees

struct FaceLibrary {
  std::vector<FaceChannel> channels{};
  std::vector<float> head_times{};
  std::vector<Angles> head_angles{};  // one triple per time
  bool nod_only = false;              // only the first angle counts, about the nod axis
};

// The head track at one time: the two keys that bracket it and how far between them.
struct HeadSample {
  Angles from{};
  Angles to{};
  float factor = 0;  // in [0, 1]
};

namespace face {

// The loop every curve runs over, in seconds.
inline constexpr float kLoopSeconds = 4.0f;

// The channels and head track of `expression`: "portrait.idle" or one of "talk.angry",
// "talk.concerned", "talk.surprised", "talk.friendly", "talk.laughing", "talk.doubtful"
// (compared exactly); any other text gives the plain talking face.
FaceLibrary library(std::string_view expression);

// The weight of a morph named `name` of `kind` at `t` seconds: the first channel of that name
// that drives that kind, sampled; 0 when none does.
float blend(const FaceLibrary& library, FaceSlot kind, std::string_view name, float t);

// The head track at `t` seconds.
HeadSample sample(const FaceLibrary& library, float t);

// `t` wrapped into [0, 4).
float wrap(float t);

}  // namespace face
}  // namespace qm_render::portrait
