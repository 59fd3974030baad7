/*
 * Turns lists of shots into a checked Sequence, samples the camera pose and time of day at a point
 * in the sequence, and plays the shots' cues back in time order; the second half reads keyframes,
 * roof modes, events, cues and shots from the notation. Shots built by read_shot go through
 * Sequence::check, which applies check_shot to each one. timeline then flattens every shot's own
 * roof mode and its cues into one sorted list held by a SequencePlayer. Repeated step calls walk
 * that list through the player's next index, updating its roof mode and door map and handing Sound
 * and Marker events to the caller. An entry is dispatched at most once, so a call with a smaller t
 * than before replays nothing.
 */
#include "render/capture/sequence.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "render/lights/lighting.hpp"

namespace qm_render::capture {
namespace {

bool finite3(const Vec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The IEEE total order of floats (−NaN < −inf < ... < −0 < +0 < ... < +inf < +NaN).
bool total_less(float a, float b) {
  // Keys that order like the floats. A set sign bit makes a negative int32, and flipping the other
  // 31 bits reverses the order of magnitudes there. So -0 (bits 0x80000000, the smallest int32)
  // gets key -1, just below the key 0 of +0, while positive floats keep their bits as their key.
  const auto key = [](float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
  };
  return key(a) < key(b);
}

// The parsed clock value as a double, or 0 when the text does not parse; check_shot rejects clocks
// whose times don't parse, so a checked sequence never reaches the fallback.
double clock_minutes(const std::string& text) {
  return static_cast<double>(lighting::parse_clock_time(text).value_or(0));
}

// The remainder that keeps the sign of the dividend, moved into [0, 1440).
double wrap_day(double minutes) {
  // Example: -90 stays -90 after fmod and becomes 1350; 1500 becomes 60.
  double m = std::fmod(minutes, 1440.0);
  if (m < 0) {
    m += 1440.0;
  }
  return m;
}

// Checks only the field each kind uses to name something; a Roofs event always passes here, and
// its cutaway tile rule is checked in check_shot.
bool event_complete(const Event& event) {
  if (const auto* sound = std::get_if<SoundEvent>(&event)) {
    return !sound->sound.empty();
  }
  if (const auto* marker = std::get_if<MarkerEvent>(&event)) {
    return !marker->name.empty();
  }
  if (const auto* door = std::get_if<DoorEvent>(&event)) {
    return !door->prop.empty();
  }
  return true;
}

// Returns the message of the first rule broken, in the order written; the negated comparisons make
// NaN fail each range rule, since every comparison with NaN is false.
Check check_shot(const Shot& shot) {
  if (!(std::isfinite(shot.duration_seconds) && shot.duration_seconds > 0)) {
    return std::unexpected("duration_seconds must be above zero");
  }
  if (shot.clock && (!lighting::parse_clock_time(shot.clock->start) ||
                     !lighting::parse_clock_time(shot.clock->end))) {
    return std::unexpected("the clock needs two hh:mm times");
  }
  if (shot.roofs.kind == RoofMode::Kind::Cutaway && shot.roofs.tiles.empty()) {
    return std::unexpected("a cutaway needs a tile");
  }
  if (shot.path.empty()) {
    return std::unexpected("a shot needs a camera path");
  }
  // check_path runs first, so the times tested below are known to be finite, non-negative and
  // increasing; a keyframe exactly at the duration is allowed.
  if (auto path = Keyframe::check_path(shot.path); !path) {
    return path;
  }
  for (const Keyframe& key : shot.path) {
    if (key.time > shot.duration_seconds) {
      return std::unexpected("keyframes must fall within the shot");
    }
  }
  for (const Cue& cue : shot.events) {
    // A cue may sit at 0 or exactly at the end of the shot.
    if (!(std::isfinite(cue.at) && cue.at >= 0 && cue.at <= shot.duration_seconds)) {
      return std::unexpected("events must fall within the shot");
    }
    if (!event_complete(cue.event)) {
      return std::unexpected("a sound needs its ID, a marker its name and a door its prop ID");
    }
    // Every Roofs cue follows the same one-tile rule as the shot's own roofs.
    if (const auto* roofs = std::get_if<RoofsEvent>(&cue.event);
        roofs != nullptr && roofs->mode.kind == RoofMode::Kind::Cutaway &&
        roofs->mode.tiles.empty()) {
      return std::unexpected("a cutaway needs a tile");
    }
  }
  return {};
}

}  // namespace

// ---- Keyframe paths ----

Check Keyframe::check_path(std::span<const Keyframe> path) {
  // An empty path passes here; check_shot rejects it separately.
  for (std::size_t i = 0; i < path.size(); ++i) {
    const Keyframe& key = path[i];
    if (!(finite3(key.position) && finite3(key.target) && std::isfinite(key.time) &&
          key.time >= 0)) {
      return std::unexpected("keyframes need finite positions and a time of zero or more");
    }
    // Strictly increasing times mean no two keys share a time, which keeps the divisor in
    // sample_path above zero.
    if (i > 0 && !(key.time > path[i - 1].time)) {
      return std::unexpected("keyframe times must increase");
    }
    // Compares all three components exactly, so a target that differs by any amount passes.
    if (key.position == key.target) {
      return std::unexpected("a keyframe's position and target must differ");
    }
  }
  return {};
}

std::optional<CameraPose> Keyframe::sample_path(std::span<const Keyframe> path, float t) {
  if (path.empty()) {
    return std::nullopt;
  }
  // Times before the first key or after the last clamp to the end keys.
  if (t <= path.front().time) {
    return CameraPose{path.front().position, path.front().target};
  }
  if (t >= path.back().time) {
    return CameraPose{path.back().position, path.back().target};
  }
  // The first key later than t. Since t lies strictly between the first and last key times here,
  // that key is neither the first key nor the end, so it - 1 is valid and a.time <= t < b.time.
  const auto it = std::upper_bound(path.begin(), path.end(), t,
                                   [](float time, const Keyframe& key) { return time < key.time; });
  const Keyframe& b = *it;
  const Keyframe& a = *(it - 1);
  // f lies in [0, 1): with a at 1 s, b at 3 s and t = 2, f is 0.5 and the pose lies halfway
  // between the two keys.
  const float f = (t - a.time) / (b.time - a.time);
  CameraPose pose;
  for (std::size_t c = 0; c < 3; ++c) {
    const float dp = f * (b.position[c] - a.position[c]);
    pose.position[c] = a.position[c] + dp;
    const float dt = f * (b.target[c] - a.target[c]);
    pose.target[c] = a.target[c] + dt;
  }
  return pose;
}

// ---- Sequence ----

std::expected<Sequence, std::string> Sequence::check(std::vector<Shot> shots) {
  // The rules apply in order: at least one shot, each shot named, no name repeated among earlier
  // shots (a quadratic scan), then check_shot. The first failure's message carries the shot index
  // or name.
  if (shots.empty()) {
    return std::unexpected("a sequence needs at least one shot");
  }
  for (std::size_t k = 0; k < shots.size(); ++k) {
    const Shot& shot = shots[k];
    if (shot.name.empty()) {
      return std::unexpected("shot " + std::to_string(k) + " needs a name");
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (shots[j].name == shot.name) {
        return std::unexpected("two shots are named " + shot.name);
      }
    }
    if (auto rules = check_shot(shot); !rules) {
      return std::unexpected("shot " + shot.name + ": " + rules.error());
    }
  }
  // This is the only path that builds a Sequence, because the constructor is private.
  return Sequence(std::move(shots));
}

// The durations are added in the same order find adds the shot ends, so the end find computes for
// the last shot is the same float as this total.
float Sequence::total_seconds() const {
  float total = 0;
  for (const Shot& shot : shots_) {
    total += shot.duration_seconds;
  }
  return total;
}

// Picks the first shot whose end is later than t, so a time exactly on a boundary belongs to the
// next shot: with durations 2 and 3, t = 2 gives shot 1 at 0 s. Any time at or past the end of the
// last shot gives that shot at its full duration, here shot 1 at 3 s. Relies on shots_ being
// non-empty, which check guarantees.
Sequence::Place Sequence::find(float t) const {
  float start = 0;
  for (std::size_t i = 0; i < shots_.size(); ++i) {
    const float end = shots_[i].duration_seconds + start;
    if (end > t) {
      // Clamped so that a negative t gives time zero in the first shot.
      return {i, std::max(t - start, 0.0F)};
    }
    start = end;
  }
  return {shots_.size() - 1, shots_.back().duration_seconds};
}

SequenceSample Sequence::sample(float t) const {
  const Place place = find(t);
  const Shot& shot = shots_[place.shot];
  SequenceSample out;
  out.shot = place.shot;
  out.shot_time = place.shot_time;
  // A checked shot always has a path.
  out.pose = Keyframe::sample_path(shot.path, place.shot_time).value_or(CameraPose{});
  if (shot.clock) {
    // The clock runs forward from start to end across the shot and wraps past midnight. Start
    // 23:00 (1380) and end 01:00 (60) give a span of wrap_day(-1320) = 120, and halfway through
    // the shot 1380 + 60 = 1440 wraps to 0. Equal start and end give a span of 0 and a fixed
    // clock.
    const double f = static_cast<double>(place.shot_time / shot.duration_seconds);
    const double a = clock_minutes(shot.clock->start);
    const double b = clock_minutes(shot.clock->end);
    const double span = wrap_day(b - a);
    out.time_of_day = wrap_day(f * span + a);
  }
  return out;
}

// Returns the mode in force at t within its shot: the Roofs cue with the latest time not after the
// shot time, or the shot's own mode if no cue is due yet. The returned reference points into the
// sequence's shots.
const RoofMode& Sequence::roofs_at(float t) const {
  const Place place = find(t);
  const Shot& shot = shots_[place.shot];
  const RoofMode* best = nullptr;
  float best_at = 0;
  for (const Cue& cue : shot.events) {
    const auto* roofs = std::get_if<RoofsEvent>(&cue.event);
    if (roofs == nullptr || !(cue.at <= place.shot_time)) {
      continue;
    }
    // Of equal times the later cue wins.
    if (best == nullptr || !total_less(cue.at, best_at)) {
      best = &roofs->mode;
      best_at = cue.at;
    }
  }
  return best != nullptr ? *best : shot.roofs;
}

// Each shot adds a Roofs entry with its own mode at its start, then its cues shifted by that
// start, so every entry is timed from the start of the sequence.
SequencePlayer Sequence::timeline(Sequence sequence) {
  std::vector<TimelineEntry> entries;
  float start = 0;
  for (std::size_t i = 0; i < sequence.shots_.size(); ++i) {
    const Shot& shot = sequence.shots_[i];
    entries.push_back({.shot = i, .time = start, .event = RoofsEvent{shot.roofs}});
    for (const Cue& cue : shot.events) {
      entries.push_back({.shot = i, .time = start + cue.at, .event = cue.event});
    }
    // Uses the same additions as find, so entry times match the shot boundaries find uses.
    start = shot.duration_seconds + start;
  }
  // The sort is stable, so entries with equal times keep their insertion order. A shot's own Roofs
  // entry comes before its cues at 0 s, and cues at the very end of a shot come before the next
  // shot's Roofs entry at the same time.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const TimelineEntry& a, const TimelineEntry& b) { return total_less(a.time, b.time); });
  // Copied out before the sequence is moved into the player, since roofs_at returns a reference
  // into the sequence's shots.
  RoofMode roofs = sequence.roofs_at(0);
  return SequencePlayer{.sequence = std::move(sequence),
                        .timeline = std::move(entries),
                        .roofs = std::move(roofs),
                        .doors = {},
                        .next = 0,
                        .finished = false};
}

namespace {

// Roofs and Door entries change the player's state, and a later entry replaces an earlier one (per
// prop for doors); every other kind goes to the caller with its shot index.
void dispatch(SequencePlayer& player, const TimelineEntry& entry, std::vector<ShotEvent>& events) {
  if (const auto* roofs = std::get_if<RoofsEvent>(&entry.event)) {
    player.roofs = roofs->mode;
  } else if (const auto* door = std::get_if<DoorEvent>(&entry.event)) {
    player.doors.insert_or_assign(door->prop, door->open);
  } else {
    events.push_back({.shot = entry.shot, .event = entry.event});
  }
}

}  // namespace

std::optional<SequenceSample> Sequence::step(SequencePlayer& player, float t,
                                             std::vector<ShotEvent>& events, bool last) {
  if (player.finished) {
    return std::nullopt;
  }
  const float total = player.sequence.total_seconds();
  // The final step of a run whose clock stops short of the total still fires what is left
  // up to the end (cues placed at the very end of the last shot), keeping its own sample.
  const auto end_here = [&] {
    // Entries later than the total stay undispatched.
    while (player.next < player.timeline.size() && player.timeline[player.next].time <= total) {
      dispatch(player, player.timeline[player.next], events);
      ++player.next;
    }
    player.finished = true;
  };
  while (player.next < player.timeline.size()) {
    const TimelineEntry& entry = player.timeline[player.next];
    // While t is below the total, entries due at or before t are dispatched and the loop stops at
    // the first later entry; once t reaches the total, every remaining entry is dispatched
    // whatever its time.
    if (t < total && entry.time > t) {
      SequenceSample sample = player.sequence.sample(t);
      if (last) {
        end_here();
      }
      return sample;
    }
    dispatch(player, entry, events);
    ++player.next;
  }
  // Reaching or passing the total ends playback with no sample: with a 5 s sequence, a step at t =
  // 5 dispatches what is left and returns none.
  if (t >= total) {
    player.finished = true;
    return std::nullopt;
  }
  // Reached when every entry was dispatched before the end; frames keep being sampled until t
  // reaches the total.
  SequenceSample sample = player.sequence.sample(t);
  if (last) {
    end_here();
  }
  return sample;
}

// ---- Reading ----

namespace {

// Field names by index, matching the switch cases in each reader; a Required array lists the
// indices that must appear.
constexpr std::string_view kKeyframeFields[] = {"time", "position", "target"};
constexpr std::size_t kKeyframeRequired[] = {0, 1, 2};

// The index order must match RoofMode::Kind, because read_roof_mode casts the index to it.
constexpr std::string_view kRoofModes[] = {"Auto", "On", "Cutaway"};

// The index order matches the Event alternatives and read_event's switch cases, where Door is the
// default case.
constexpr std::string_view kSequenceEventVariants[] = {"Sound", "Marker", "Roofs", "Door"};
constexpr std::string_view kSoundFields[] = {"sound", "at"};
// Only the sound ID is required; a missing "at" leaves the position empty.
constexpr std::size_t kSoundRequired[] = {0};
constexpr std::string_view kMarkerFields[] = {"name"};
constexpr std::size_t kMarkerRequired[] = {0};
constexpr std::string_view kRoofsFields[] = {"mode"};
constexpr std::size_t kRoofsRequired[] = {0};
constexpr std::string_view kDoorFields[] = {"prop", "open"};
constexpr std::size_t kDoorRequired[] = {0, 1};

constexpr std::string_view kCueFields[] = {"at", "event"};
constexpr std::size_t kCueRequired[] = {0, 1};

constexpr std::string_view kShotFields[] = {"name",  "duration_seconds", "clock", "roofs", "path",
                                            "events"};
// name, duration_seconds and path are required. A shot without clock, roofs or events keeps its
// defaults: no clock, Auto roofs and no cues.
constexpr std::size_t kShotRequired[] = {0, 1, 4};

}  // namespace

// Reads fields only and leaves the path rules to check_path, through Sequence::check.
Read<Keyframe> read_keyframe(Reader& r) {
  Keyframe key;
  QM_READ(
      read_record(r, {.outer = "Keyframe", .names = kKeyframeFields, .required = kKeyframeRequired},
                  [&](std::size_t field) -> Read<void> {
                    switch (field) {
                      case 0: key.time = QM_READ(r.f32()); break;
                      case 1: key.position = QM_READ(read_f32_triple(r)); break;
                      // Index 2, target, is the only remaining field.
                      default: key.target = QM_READ(read_f32_triple(r)); break;
                    }
                    return {};
                  }));
  return key;
}

Read<std::vector<Keyframe>> read_path(Reader& r) {
  std::vector<Keyframe> path;
  QM_READ(read_list(r, [&]() -> Read<void> {
    path.push_back(QM_READ(read_keyframe(r)));
    return {};
  }));
  return path;
}

// Only Cutaway carries a payload, a list of integer pairs; Auto and On keep an empty tile list.
Read<RoofMode> read_roof_mode(Reader& r) {
  RoofMode mode;
  const std::size_t variant = QM_READ(read_variant_name(r, "RoofMode", kRoofModes));
  mode.kind = static_cast<RoofMode::Kind>(variant);
  if (mode.kind == RoofMode::Kind::Cutaway) {
    mode.tiles = QM_READ(read_payload(r, [&]() -> Read<std::vector<RoofTile>> {
      std::vector<RoofTile> tiles;
      QM_READ(read_list(r, [&]() -> Read<void> {
        tiles.push_back(QM_READ(read_i64_pair(r)));
        return {};
      }));
      return tiles;
    }));
  }
  return mode;
}

Read<Event> read_event(Reader& r) {
  const std::size_t variant = QM_READ(read_variant_name(r, "Event", kSequenceEventVariants));
  switch (variant) {
    case 0: {
      SoundEvent sound;
      QM_READ(read_fields(r, {.outer = "Sound", .names = kSoundFields, .required = kSoundRequired},
                          [&](std::size_t field) -> Read<void> {
                            if (field == 0) {
                              sound.sound = QM_READ(r.text());
                            } else {
                              // The extra parentheses keep the comma in the template arguments
                              // from splitting the macro argument.
                              sound.at = QM_READ((read_option<std::array<std::int64_t, 2>>(
                                  r, [&] { return read_i64_pair(r); })));
                            }
                            return {};
                          }));
      return Event(std::move(sound));
    }
    case 1: {
      MarkerEvent marker;
      QM_READ(read_fields(r,
                          {.outer = "Marker", .names = kMarkerFields, .required = kMarkerRequired},
                          [&](std::size_t) -> Read<void> {
                            marker.name = QM_READ(r.text());
                            return {};
                          }));
      return Event(std::move(marker));
    }
    case 2: {
      RoofsEvent roofs;
      QM_READ(read_fields(r, {.outer = "Roofs", .names = kRoofsFields, .required = kRoofsRequired},
                          [&](std::size_t) -> Read<void> {
                            roofs.mode = QM_READ(read_roof_mode(r));
                            return {};
                          }));
      return Event(std::move(roofs));
    }
    default: {
      DoorEvent door;
      QM_READ(read_fields(r, {.outer = "Door", .names = kDoorFields, .required = kDoorRequired},
                          [&](std::size_t field) -> Read<void> {
                            if (field == 0) {
                              door.prop = QM_READ(r.text());
                            } else {
                              door.open = QM_READ(r.boolean());
                            }
                            return {};
                          }));
      return Event(std::move(door));
    }
  }
}

Read<Cue> read_cue(Reader& r) {
  // cue.at is not range-checked here; check_shot does that once the shot's duration is known.
  Cue cue;
  QM_READ(read_record(r, {.outer = "Cue", .names = kCueFields, .required = kCueRequired},
                      [&](std::size_t field) -> Read<void> {
                        if (field == 0) {
                          cue.at = QM_READ(r.f32());
                        } else {
                          cue.event = QM_READ(read_event(r));
                        }
                        return {};
                      }));
  return cue;
}

Read<Shot> read_shot(Reader& r) {
  Shot shot;
  QM_READ(read_record(r, {.outer = "Shot", .names = kShotFields, .required = kShotRequired},
                      [&](std::size_t field) -> Read<void> {
                        switch (field) {
                          case 0: shot.name = QM_READ(r.text()); break;
                          case 1: shot.duration_seconds = QM_READ(r.f32()); break;
                          case 2:
                            // A present clock is a tuple of exactly two texts, start then end;
                            // check_shot decides whether they parse as times.
                            shot.clock =
                                QM_READ(read_option<ShotClock>(r, [&]() -> Read<ShotClock> {
                                  ShotClock clock;
                                  QM_READ(read_tuple(r, 2, [&](std::size_t i) -> Read<void> {
                                    (i == 0 ? clock.start : clock.end) = QM_READ(r.text());
                                    return {};
                                  }));
                                  return clock;
                                }));
                            break;
                          case 3: shot.roofs = QM_READ(read_roof_mode(r)); break;
                          case 4: shot.path = QM_READ(read_path(r)); break;
                          default:
                            QM_READ(read_list(r, [&]() -> Read<void> {
                              shot.events.push_back(QM_READ(read_cue(r)));
                              return {};
                            }));
                            break;
                        }
                        return {};
                      }));
  return shot;
}

}  // namespace qm_render::capture
