#include "render/tests/support/doubles.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qm_render::testing {

std::size_t Journal::count(std::string_view prefix) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      calls, [&](const std::string& call) { return call.starts_with(prefix); }));
}

std::vector<std::string> Journal::only(std::initializer_list<std::string_view> prefixes) const {
  std::vector<std::string> kept;
  for (const std::string& call : calls) {
    if (std::ranges::any_of(prefixes, [&](std::string_view p) { return call.starts_with(p); })) {
      kept.push_back(call);
    }
  }
  return kept;
}

// ---- RecordingWorld ----

void RecordingWorld::clear_entity_marks() { journal->add("world.clear_entity_marks"); }

WorldUpdate RecordingWorld::update(Scene&, const CameraView& view) {
  journal->add("world.update");
  update_views.push_back(view);
  return update_result;
}

void RecordingWorld::update_roofs(Scene&, const RoofProbe& probe, const std::array<double, 3>&,
                                  bool, const capture::RoofMode&) {
  journal->add("world.update_roofs");
  roof_probes.push_back(probe);
}

void RecordingWorld::roofs_with_residency(std::vector<RoofRecord>&) {
  journal->add("world.roofs_with_residency");
}

CollectedFrame RecordingWorld::collect_frame(Scene&, const std::vector<EntityRecord>*,
                                             const DoorTable*, double step_seconds) {
  journal->add("world.collect_frame");
  collect_steps.push_back(step_seconds);
  return collected;
}

void RecordingWorld::notify(qm_gpu::Queue&) { journal->add("world.notify"); }

std::optional<GroundPoint> RecordingWorld::ground_height(double x, double z) const {
  return ground ? ground(x, z) : std::nullopt;
}

GroundSample RecordingWorld::ground_sample(std::int64_t cell_x, std::int64_t cell_y,
                                           std::int64_t level) const {
  ++ground_sample_calls;
  const auto it = samples.find({cell_x, cell_y, level});
  return it == samples.end() ? GroundSample{} : it->second;
}

std::optional<CellRecord> RecordingWorld::probe(std::int64_t cell_x, std::int64_t cell_y,
                                                std::int64_t level) const {
  return cells ? cells(cell_x, cell_y, level) : std::nullopt;
}

std::vector<NearSource> RecordingWorld::cells_near(double x, double z, double reach) const {
  near_queries.push_back({x, z, reach});
  return near;
}

std::optional<std::uint32_t> RecordingWorld::is_blocked(std::int64_t, std::int64_t) const {
  return blocked;
}

EnteredSpace RecordingWorld::enter(Scene&, const Space& space, const SpaceStart& start) {
  journal->add(fmt::format("world.enter {}", space.name));
  entries.emplace_back(space.name, start);
  return entered;
}

// ---- RecordingScene ----

void RecordingScene::cycle_shadow_mode() {
  journal->add("scene.cycle_shadow_mode");
  shadow_mode = next(shadow_mode);
}

void RecordingScene::nudge_pcf(std::int8_t step) {
  journal->add(fmt::format("scene.nudge_pcf {}", step));
  pcf = std::clamp(pcf + 0.25F * static_cast<float>(step), 0.0F, 4.0F);
}

void RecordingScene::set_lights(LightMode mode) {
  journal->add(fmt::format("scene.set_lights {}", mode));
  lights = mode;
}

}  // namespace qm_render::testing
