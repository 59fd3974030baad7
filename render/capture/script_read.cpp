// Reading a capture script: the Script record and its scene and lineup cells.
#include "render/capture/script.hpp"

namespace qm_render::capture {
namespace {

// The index read_variant_name returns picks the case in read_scene's switch, so this order must
// match cases 0 to 7, with Levels (index 8) falling to the default.
constexpr std::string_view kSceneKinds[] = {"Triangle", "Blank",  "Stress", "Cooked", "Region",
                                            "Crowd",    "Lineup", "Space",  "Levels"};
// The index read here is cast straight to StressPath, so this order must follow that enum's
// values: Direct as 0, Indirect as 1.
constexpr std::string_view kStressPaths[] = {"Direct", "Indirect"};
constexpr std::string_view kStressFields[] = {"draws", "path"};
constexpr std::string_view kAreaFields[] = {"area"};
constexpr std::string_view kAssetFields[] = {"asset"};
constexpr std::string_view kCrowdFields[] = {"asset", "characters"};
constexpr std::string_view kLineupFields[] = {"asset", "cells"};
constexpr std::string_view kSpaceFields[] = {"space"};
// Indices into the names array passed beside them, marking which fields must appear. kFirst makes
// only the first name required: Stress needs draws but not path, and Script needs only scene.
// kFirstTwo makes a Crowd need both asset and characters, and a Lineup both asset and cells.
constexpr std::size_t kFirst[] = {0};
constexpr std::size_t kFirstTwo[] = {0, 1};

constexpr std::string_view kPoses[] = {"Idle", "Walk", "Run"};
constexpr std::string_view kCellFields[] = {
    "body",      "skin", "hair",    "hair_fade", "hair_colour", "stubble", "moustache", "beard",
    "equipment", "pose", "seconds", "at",        "yaw",         "height",  "level",     "opacity"};
// Indices into kCellFields: body, skin, hair_fade, hair_colour, stubble and at. Every other cell
// field may be left out and keeps its ScriptCell default.
constexpr std::size_t kCellRequired[] = {0, 1, 3, 4, 5, 11};

constexpr std::string_view kScriptFields[] = {
    "scene",     "window", "warmup_seconds", "timestep_hz", "duration_seconds",
    "overlay",   "hud",    "shadow_cache",   "light_stats", "time",
    "day_speed", "path",   "shots",          "inputs",      "snaps"};

constexpr std::uint64_t kU32Max = 0xFFFFFFFFU;

// The bound handed to the reader is the u32 maximum, so any value it returns fits the narrowing
// cast without losing bits.
Read<std::uint32_t> read_u32(Reader& r) {
  return static_cast<std::uint32_t>(QM_READ(r.unsigned_integer(kU32Max, "u32")));
}

// Shared by the cell's hair, moustache and beard and by the script's time, each of which is an
// optional string.
Read<std::optional<std::string>> read_optional_text(Reader& r) {
  return read_option<std::string>(r, [&] { return r.text(); });
}

// The field index read_record passes is a position in kCellFields, so each case number must stay
// aligned with that array. The default branch is index 15, opacity.
Read<ScriptCell> read_cell(Reader& r) {
  ScriptCell cell;
  QM_READ(read_record(r, {.outer = "ScriptCell", .names = kCellFields, .required = kCellRequired},
                      [&](std::size_t field) -> Read<void> {
                        switch (field) {
                          case 0: cell.body = QM_READ(r.text()); break;
                          case 1: cell.skin = QM_READ(r.text()); break;
                          case 2: cell.hair = QM_READ(read_optional_text(r)); break;
                          case 3: cell.hair_fade = QM_READ(r.text()); break;
                          case 4: cell.hair_colour = QM_READ(r.text()); break;
                          case 5: cell.stubble = QM_READ(r.text()); break;
                          case 6: cell.moustache = QM_READ(read_optional_text(r)); break;
                          case 7: cell.beard = QM_READ(read_optional_text(r)); break;
                          case 8:
                            // Equipment is a list of two-text tuples, appended in list order. In
                            // each tuple, index 0 fills the pair's first string and index 1 its
                            // second.
                            QM_READ(read_list(r, [&]() -> Read<void> {
                              std::pair<std::string, std::string> pair;
                              QM_READ(read_tuple(r, 2, [&](std::size_t i) -> Read<void> {
                                (i == 0 ? pair.first : pair.second) = QM_READ(r.text());
                                return {};
                              }));
                              cell.equipment.push_back(std::move(pair));
                              return {};
                            }));
                            break;
                          case 9:
                            // The pose's index in kPoses is cast to ScriptPose, so Idle, Walk and
                            // Run must keep that enum's order.
                            cell.pose = static_cast<ScriptPose>(
                                QM_READ(read_variant_name(r, "ScriptPose", kPoses)));
                            break;
                          case 10: cell.seconds = QM_READ(r.f32()); break;
                          case 11: cell.at = QM_READ(read_f32_pair(r)); break;
                          case 12: cell.yaw = QM_READ(r.f32()); break;
                          case 13:
                            cell.height = QM_READ(read_option<float>(r, [&] { return r.f32(); }));
                            break;
                          case 14:
                            // Unlike read_u32, the bound here is all ones, so the level accepts
                            // the whole u64 range.
                            cell.level = QM_READ(read_option<std::uint64_t>(
                                r, [&] { return r.unsigned_integer(~std::uint64_t{0}, "u64"); }));
                            break;
                          default: cell.opacity = QM_READ(r.f32()); break;
                        }
                        return {};
                      }));
  return cell;
}

Read<ScriptScene> read_scene(Reader& r) {
  // Triangle and Blank carry no fields. Every other kind reads a record of fields straight after
  // its name.
  const std::size_t kind = QM_READ(read_variant_name(r, "ScriptScene", kSceneKinds));
  // Reads a record with a single required text field and returns that text. Cooked, Region, Space
  // and Levels all use it, with Region and Levels sharing the "asset" name.
  const auto one_text = [&](std::string_view outer,
                            std::span<const std::string_view> names) -> Read<std::string> {
    std::string value;
    QM_READ(read_fields(r, {.outer = outer, .names = names, .required = kFirst},
                        [&](std::size_t) -> Read<void> {
                          value = QM_READ(r.text());
                          return {};
                        }));
    return value;
  };
  switch (kind) {
    case 0: return ScriptScene(scene::Triangle{});
    case 1: return ScriptScene(scene::Blank{});
    case 2: {
      scene::Stress stress;
      // Only draws is required, so a Stress without a path keeps its default StressPath. Draws are
      // checked later by Script::validate, not here.
      QM_READ(read_fields(r, {.outer = "Stress", .names = kStressFields, .required = kFirst},
                          [&](std::size_t field) -> Read<void> {
                            if (field == 0) {
                              stress.draws = QM_READ(read_u32(r));
                            } else {
                              stress.path = static_cast<StressPath>(
                                  QM_READ(read_variant_name(r, "StressPath", kStressPaths)));
                            }
                            return {};
                          }));
      return ScriptScene(stress);
    }
    case 3: return ScriptScene(scene::Cooked{QM_READ(one_text("Cooked", kAreaFields))});
    case 4: return ScriptScene(scene::Region{QM_READ(one_text("Region", kAssetFields))});
    case 5: {
      scene::Crowd crowd;
      QM_READ(read_fields(r, {.outer = "Crowd", .names = kCrowdFields, .required = kFirstTwo},
                          [&](std::size_t field) -> Read<void> {
                            if (field == 0) {
                              crowd.asset = QM_READ(r.text());
                            } else {
                              crowd.characters = QM_READ(read_u32(r));
                            }
                            return {};
                          }));
      return ScriptScene(std::move(crowd));
    }
    case 6: {
      scene::Lineup lineup;
      // Both asset and cells are required. Each cell is read by read_cell and appended in list
      // order.
      QM_READ(read_fields(r, {.outer = "Lineup", .names = kLineupFields, .required = kFirstTwo},
                          [&](std::size_t field) -> Read<void> {
                            if (field == 0) {
                              lineup.asset = QM_READ(r.text());
                              return {};
                            }
                            // Returning read_list's result directly lets a failed cell end the
                            // record read with that cell's error.
                            return read_list(r, [&]() -> Read<void> {
                              lineup.cells.push_back(QM_READ(read_cell(r)));
                              return {};
                            });
                          }));
      return ScriptScene(std::move(lineup));
    }
    case 7: return ScriptScene(scene::Space{QM_READ(one_text("Space", kSpaceFields))});
    // Index 8, Levels, reaches the default branch because kSceneKinds has nine names.
    default: return ScriptScene(scene::Levels{QM_READ(one_text("Levels", kAssetFields))});
  }
}

// Reads a list by calling read_one once per element and appending each result to out, keeping list
// order. The first failure stops the read and is passed on.
template <class T, class ReadOne>
Read<void> read_vector(Reader& r, std::vector<T>& out, ReadOne&& read_one) {
  return read_list(r, [&]() -> Read<void> {
    out.push_back(QM_READ(read_one(r)));
    return {};
  });
}

}  // namespace

// Reads one Script record from the text, needing only the scene. Fields left out keep their Script
// defaults. Nothing here checks values: Script::parse runs validate afterwards.
Read<Script> script::read_record(std::string_view text) {
  Reader r = QM_READ(Reader::open(text));
  Script s;
  QM_READ(capture::read_record(r, {.outer = "Script", .names = kScriptFields, .required = kFirst},
                               [&](std::size_t field) -> Read<void> {
                                 switch (field) {
                                   case 0: s.scene = QM_READ(read_scene(r)); break;
                                   case 1:
                                     QM_READ(read_tuple(r, 2, [&](std::size_t i) -> Read<void> {
                                       // Index 0 is the window's width and index 1 its height,
                                       // matching the pair validate checks.
                                       s.window[i] = QM_READ(read_u32(r));
                                       return {};
                                     }));
                                     break;
                                   case 2: s.warmup_seconds = QM_READ(r.f32()); break;
                                   case 3: s.timestep_hz = QM_READ(read_u32(r)); break;
                                   case 4: s.duration_seconds = QM_READ(r.f32()); break;
                                   case 5: s.overlay = QM_READ(r.boolean()); break;
                                   case 6: s.hud = QM_READ(r.boolean()); break;
                                   case 7: s.shadow_cache = QM_READ(r.boolean()); break;
                                   case 8: s.light_stats = QM_READ(r.boolean()); break;
                                   case 9: s.time = QM_READ(read_optional_text(r)); break;
                                   case 10: s.day_speed = QM_READ(r.f64()); break;
                                   case 11: s.path = QM_READ(read_path(r)); break;
                                   case 12: QM_READ(read_vector(r, s.shots, read_shot)); break;
                                   case 13:
                                     QM_READ(read_vector(r, s.inputs, read_script_input));
                                     break;
                                   default:
                                     QM_READ(read_vector(r, s.snaps, read_script_snap));
                                     break;
                                 }
                                 return {};
                               }));
  // After the record, the text must end, so anything trailing it makes the whole read fail.
  QM_READ(r.expect_end());
  return s;
}

// A Read error shows the reader's own message, while an Invalid error shows the validation
// message. Both carry the same "capture script: " prefix.
std::string ScriptError::to_string() const {
  if (kind == Kind::Read && read) {
    return "capture script: " + read->to_string();
  }
  return "capture script: " + message;
}

// Reading comes first, so a text that cannot be read is never validated. A read failure becomes
// Kind::Read with the reader's error kept. A failed check becomes Kind::Invalid with only its
// message.
std::expected<Script, ScriptError> Script::parse(std::string_view text) {
  auto read = script::read_record(text);
  if (!read) {
    return std::unexpected(ScriptError{
        .kind = ScriptError::Kind::Read, .read = std::move(read).error(), .message = {}});
  }
  // validate returns the first rule the script breaks, so only one message reaches the caller even
  // when several rules fail.
  if (auto checked = validate(*read); !checked) {
    return std::unexpected(ScriptError{.kind = ScriptError::Kind::Invalid,
                                       .read = std::nullopt,
                                       .message = std::move(checked).error()});
  }
  return std::move(read).value();
}

// Maps each scene kind to a trace name and two counts. Only Triangle (1 and 1) and Stress give
// counts other than zero. For Stress, 500 draws give 500 and 12 × 500 = 6000.
TraceScene trace_scene(const ScriptScene& scene) {
  return std::visit(
      [](const auto& kind) -> TraceScene {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, scene::Triangle>) {
          return {"triangle", 1, 1};
        } else if constexpr (std::is_same_v<K, scene::Blank>) {
          return {"blank", 0, 0};
        } else if constexpr (std::is_same_v<K, scene::Stress>) {
          // The count is the trace's u32 and wraps as one (the checks keep it far from that).
          const std::uint32_t triangles = 12U * kind.draws;
          return {kind.path == StressPath::Direct ? "stress" : "stress-indirect", kind.draws,
                  triangles};
        } else if constexpr (std::is_same_v<K, scene::Cooked>) {
          return {"cooked", 0, 0};
        } else if constexpr (std::is_same_v<K, scene::Region>) {
          return {"region", 0, 0};
        } else if constexpr (std::is_same_v<K, scene::Crowd>) {
          return {"crowd", 0, 0};
        } else if constexpr (std::is_same_v<K, scene::Space>) {
          return {"space", 0, 0};
        } else {
          // Lineup, and Levels, whose runs are traced under the lineup's name.
          return {"lineup", 0, 0};
        }
      },
      scene);
}

// Copies the cell field for field. body becomes the look's body_type, and the look's fields are
// grouped with the equipment under worn.
LineupCell to_lineup_cell(const ScriptCell& cell) {
  return LineupCell{
      .level = cell.level,
      .worn = Worn{.look = NpcLook{.body_type = cell.body,
                                   .skin = cell.skin,
                                   .hair = cell.hair,
                                   .hair_fade = cell.hair_fade,
                                   .hair_colour = cell.hair_colour,
                                   .stubble = cell.stubble,
                                   .moustache = cell.moustache,
                                   .beard = cell.beard},
                   .equipment = cell.equipment},
      .height = cell.height,
      .at = cell.at,
      .seconds = cell.seconds,
      .yaw = cell.yaw,
      .opacity = cell.opacity,
      .pose = cell.pose,
  };
}

// The output keeps the cells' order. Reserving first means a large lineup is allocated once.
std::vector<LineupCell> to_lineup_cells(const std::vector<ScriptCell>& cells) {
  std::vector<LineupCell> out;
  out.reserve(cells.size());
  for (const ScriptCell& cell : cells) {
    out.push_back(to_lineup_cell(cell));
  }
  return out;
}

}  // namespace qm_render::capture
