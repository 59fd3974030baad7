#include "render/portrait/face.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qm_render::portrait::face {

namespace {

enum class Expression : std::uint8_t {
  Talk,  // none of the named ones: the plain talking face
  Idle,
  Angry,
  Concerned,
  Surprised,
  Friendly,
  Laughing,
  Doubtful,
};

Expression expression_of(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Expression>, 7> kNames{{
      {"portrait.idle", Expression::Idle},
      {"talk.angry", Expression::Angry},
      {"talk.concerned", Expression::Concerned},
      {"talk.surprised", Expression::Surprised},
      {"talk.friendly", Expression::Friendly},
      {"talk.laughing", Expression::Laughing},
      {"talk.doubtful", Expression::Doubtful},
  }};
  for (const auto& [name, expression] : kNames) {
    if (text == name) return expression;
  }
  return Expression::Talk;
}

constexpr std::array<float, 24> kTalkTimes{0,     0.12f, 0.27f, 0.42f, 0.56f, 0.7f,  0.85f, 1.08f,
                                           1.25f, 1.4f,  1.58f, 1.73f, 1.91f, 2.12f, 2.3f,  2.43f,
                                           2.62f, 2.8f,  3.02f, 3.15f, 3.34f, 3.54f, 3.72f, 4.0f};
constexpr std::array<float, 24> kTalkValues{0,    0.55f, 0.1f, 0.8f,  0.25f, 0.5f, 0,    0.4f,
                                            0.8f, 0.12f, 0.7f, 0.2f,  0,     0,    0.6f, 0.25f,
                                            0.9f, 0.2f,  0.5f, 0.12f, 0.65f, 0.2f, 0,    0};

constexpr std::array<float, 16> kDoubtTimes{0,    0.35f, 0.55f, 0.7f,  0.92f, 1.12f, 1.4f, 1.8f,
                                            2.1f, 2.25f, 2.45f, 2.65f, 2.9f,  3.2f,  3.5f, 4.0f};
constexpr std::array<float, 16> kDoubtValues{0,     0,     0.4f,  0.15f, 0.65f, 0.2f,  0, 0,
                                             0.35f, 0.12f, 0.55f, 0.2f,  0.4f,  0.12f, 0, 0};

// One laugh: the offsets of the nine keys in each second and their values.
constexpr std::array<float, 9> kLaughOffsets{0.15f, 0.24f,  0.325f, 0.415f, 0.6f,
                                             0.69f, 0.825f, 0.915f, 1.0f};
constexpr std::array<float, 9> kLaughValues{1.3f, 0, 0, 1.15f, 1.15f, 0, 0, 1.3f, 1.3f};

struct Talk {
  std::vector<float> times;
  std::vector<float> values;
};

Talk talk(Expression e) {
  Talk out;
  if (e == Expression::Laughing) {
    out.times.push_back(0);
    out.values.push_back(1.3f);
    for (int k = 0; k < 4; ++k) {
      for (std::size_t i = 0; i < kLaughOffsets.size(); ++i) {
        out.times.push_back(static_cast<float>(k) + kLaughOffsets[i]);
        out.values.push_back(kLaughValues[i]);
      }
    }
    return out;
  }
  if (e == Expression::Doubtful) {
    out.times.assign(kDoubtTimes.begin(), kDoubtTimes.end());
    out.values.assign(kDoubtValues.begin(), kDoubtValues.end());
    return out;
  }
  out.times.assign(kTalkTimes.begin(), kTalkTimes.end());
  for (const float base : kTalkValues) {
    switch (e) {
      case Expression::Idle: out.values.push_back(0); break;
      case Expression::Concerned: out.values.push_back(base * 0.82f); break;
      case Expression::Friendly: out.values.push_back(base * 1.15f); break;
      case Expression::Surprised:
        out.values.push_back(base == 0 ? 0.0f : std::min(0.25f + 1.35f * base, 1.3f));
        break;
      case Expression::Talk: out.values.push_back(base * 1.05f); break;
      default: out.values.push_back(base); break;  // angry
    }
  }
  return out;
}

FaceChannel channel(std::string name, std::vector<FaceSlot> kinds, std::vector<float> times,
                    std::vector<float> values) {
  return FaceChannel{.times = std::move(times),
                     .values = std::move(values),
                     .kinds = std::move(kinds),
                     .name = std::move(name)};
}

std::vector<float> when(bool on, std::vector<float> values) {
  if (!on) std::fill(values.begin(), values.end(), 0.0f);
  return values;
}

// The value of a curve at `t` (wrapped): before the first key its value, after the last key
// the last value, else linear between the keys that bracket it.
float sample_curve(const std::vector<float>& times, const std::vector<float>& values, float t) {
  if (times.empty()) return 0;
  const float u = wrap(t);
  const auto next = std::upper_bound(times.begin(), times.end(), u);
  if (next == times.end()) return values.back();
  const auto j = static_cast<std::size_t>(next - times.begin());
  if (j == 0) return values[0];
  const float t0 = times[j - 1], t1 = times[j];
  return values[j - 1] + (values[j] - values[j - 1]) * (u - t0) / (t1 - t0);
}

}  // namespace

float wrap(float t) {
  float u = std::fmod(t, kLoopSeconds);
  if (u < 0) u += kLoopSeconds;
  return u;
}

FaceLibrary library(std::string_view expression) {
  const Expression e = expression_of(expression);
  const bool laughing = e == Expression::Laughing, surprised = e == Expression::Surprised,
             friendly = e == Expression::Friendly, concerned = e == Expression::Concerned,
             angry = e == Expression::Angry, doubtful = e == Expression::Doubtful;
  using enum FaceSlot;

  FaceLibrary out;
  auto& c = out.channels;

  const std::vector<float> blink_times{0, 0.85f, 0.93f, 1.02f, 1.12f, 3.1f, 3.18f, 3.3f, 4.0f};
  std::vector<float> blink =
      laughing    ? std::vector<float>{0.65f, 0.65f, 1, 1, 0.65f, 0.65f, 1, 0.65f, 0.65f}
      : surprised ? std::vector<float>(9, 0.0f)
                  : std::vector<float>{0, 0, 1, 1, 0, 0, 1, 0, 0};
  const float squint_scale = angry ? 0.75f : doubtful ? 0.2f : 0.0f;
  std::vector<float> squint;
  for (const float b : blink) squint.push_back((1 - b) * squint_scale);
  c.push_back(channel("blink", {EyeWhites, Pupils}, blink_times, std::move(blink)));
  c.push_back(channel("squint", {EyeWhites, Pupils}, blink_times, std::move(squint)));

  c.push_back(channel("wide", {EyeWhites, Pupils}, {0, 0.3f, 1.2f, 2.2f, 3.2f, 4.0f},
                      when(surprised, {0.1925f, 0.4675f, 0.374f, 0.495f, 0.319f, 0.1925f})));
  c.push_back(channel("look.left", {Pupils}, {0, 0.35f, 0.68f, 0.78f, 1.4f, 4.0f},
                      when(!laughing, {0, 0.32f, 0.32f, 0, 0, 0})));
  c.push_back(channel("look.right", {Pupils}, {0, 1.8f, 2.2f, 2.8f, 2.95f, 4.0f},
                      when(!laughing, {0, 0, 0.36f, 0.36f, 0, 0})));

  Talk spoken = talk(e);
  const float jaw_scale = laughing ? 0.9f : surprised ? 0.5f : 1.0f;
  std::vector<float> jaw;
  for (const float v : spoken.values) jaw.push_back(v * jaw_scale);
  c.push_back(channel("jaw.open", {Body}, spoken.times, std::move(jaw)));
  c.push_back(channel("jaw.open", {Mouth}, std::move(spoken.times), std::move(spoken.values)));

  c.push_back(channel("mouth.smile", {Mouth}, {0, 1, 2, 3, 4},
                      when(laughing, {0.85f, 1, 0.85f, 1, 0.85f})));
  c.push_back(channel("brow.doubt", {Brows}, {0, 0.4f, 1.2f, 2.0f, 2.6f, 3.5f, 4.0f},
                      when(doubtful, {0.2f, 0.75f, 1.0f, 0.6f, 0.9f, 0.5f, 0.2f})));
  const float r = friendly ? 0.4f : 0.12f, s = friendly ? 0.45f : 0.15f;
  c.push_back(channel("brow.raise", {Brows}, {0, 0.5f, 1.2f, 2.0f, 2.5f, 3.4f, 4.0f},
                      {0, r, 0.08f, 0.1f, s, 0.08f, 0}));
  c.push_back(channel("brow.worry", {Brows}, {0, 0.6f, 1.6f, 2.5f, 3.5f, 4.0f},
                      when(concerned, {0.1f, 0.45f, 0.3f, 0.55f, 0.4f, 0.1f})));
  c.push_back(channel("brow.friendly", {Brows}, {0, 1, 2, 3, 4},
                      when(friendly || laughing, {0.15f, 0.42f, 0.3f, 0.4f, 0.15f})));
  c.push_back(channel("brow.angry", {Brows}, {0, 0.35f, 1.2f, 2.2f, 3.2f, 4.0f},
                      when(angry, {0.45f, 0.95f, 0.78f, 1.0f, 0.82f, 0.45f})));
  c.push_back(channel("brow.shocked", {Brows}, {0, 0.3f, 1.2f, 2.2f, 3.2f, 4.0f},
                      when(surprised, {0.45f, 1.0f, 0.82f, 1.0f, 0.76f, 0.45f})));

  if (laughing) {
    // The head tips between -20 and -4 degrees about the nod axis, once a second.
    out.nod_only = true;
    for (int k = 0; k <= 8; ++k) {
      out.head_times.push_back(0.5f * static_cast<float>(k));
      out.head_angles.push_back({k % 2 == 0 ? -20.0f : -4.0f, 0, 0});
    }
    return out;
  }
  out.head_times = {0, 1, 2, 3, 4};
  switch (e) {
    case Expression::Doubtful:
      out.head_angles = {{0, 0, -2}, {-2, -4, -8}, {1, 3, -5}, {-2, 4, -9}, {0, 0, -2}};
      break;
    case Expression::Angry:
      out.head_angles = {{1, 0, 0}, {4, -2, -2}, {2, 2, 2}, {5, 0, -1}, {1, 0, 0}};
      break;
    case Expression::Surprised:
      out.head_angles = {{-2, 0, 0}, {-5, -3, 1}, {-3, 2, -1}, {-6, 1, 1}, {-2, 0, 0}};
      break;
    default: {
      const float i = e == Expression::Idle ? 1.0f : 3.0f, c1 = concerned ? -6.0f : 1.0f,
                  f = friendly ? 3.0f : 0.0f, w = concerned ? -3.0f : -1.0f;
      out.head_angles = {{0, 0, 0}, {i, -3, c1}, {-2, 2, f}, {1, 3, w}, {0, 0, 0}};
    }
  }
  return out;
}

float blend(const FaceLibrary& library, FaceSlot kind, std::string_view name, float t) {
  for (const FaceChannel& channel : library.channels) {
    if (channel.name != name) continue;
    if (std::find(channel.kinds.begin(), channel.kinds.end(), kind) == channel.kinds.end()) {
      continue;
    }
    return sample_curve(channel.times, channel.values, t);
  }
  return 0;
}

HeadSample sample(const FaceLibrary& library, float t) {
  const auto& times = library.head_times;
  if (times.empty() || library.head_angles.size() != times.size()) return {};
  const float u = wrap(t);
  const auto next = std::upper_bound(times.begin(), times.end(), u);
  const std::size_t b =
      next == times.end() ? times.size() - 1 : static_cast<std::size_t>(next - times.begin());
  const std::size_t a = b == 0 ? 0 : b - 1;
  const float factor =
      times[b] > times[a] ? std::clamp((u - times[a]) / (times[b] - times[a]), 0.0f, 1.0f) : 0.0f;
  return {library.head_angles[a], library.head_angles[b], factor};
}

}  // namespace qm_render::portrait::face
