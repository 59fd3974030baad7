/*
 * Implements the recording doubles declared in the header. Each operation appends a short text to
 * the shared Journal, sometimes with an argument folded in, such as a count or a name. It then
 * stores the arguments a test may want to inspect and returns the answer field the test set
 * beforehand, unchanged on every call. The world's geometry queries (ground, samples, probes,
 * nearby cells, blocking) write nothing to the journal and record only into their own mutable
 * fields. Journal::count and Journal::only filter the recorded texts by prefix for assertions.
 */
#include "render/tests/support/doubles.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace qm_render::testing {

// Matching is by prefix, not by whole text, so count("world.update") also counts every
// "world.update_roofs" entry. Pass a longer prefix, or the full text with its trailing space, to
// tell similar calls apart.
std::size_t Journal::count(std::string_view prefix) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      calls, [&](const std::string& call) { return call.starts_with(prefix); }));
}

// Keeps the journal's order, not the order of `prefixes`. A call that matches several prefixes is
// kept once, because any_of stops at the first match.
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

// The same `update_result` is returned for every call; a test that needs different answers per
// frame must change the field between calls.
WorldUpdate RecordingWorld::update(Scene&, const CameraView& view) {
  journal->add("world.update");
  update_views.push_back(view);
  return update_result;
}

// The scene draw flag and the roof mode are accepted but not recorded; only the probe and the eye
// position are kept, one entry per call in matching order.
void RecordingWorld::update_roofs(Scene&, const RoofProbe& probe, const std::array<double, 3>& eye,
                                  bool, const capture::RoofMode&) {
  journal->add("world.update_roofs");
  roof_probes.push_back(probe);
  roof_eyes.push_back(eye);
}

// Journals even though it is const, because the const applies to the JournalPtr, not to the
// Journal it points at.
std::uint64_t RecordingWorld::streamed_bytes() const {
  journal->add("world.streamed_bytes");
  return streamed;
}

void RecordingWorld::roofs_with_residency(std::vector<RoofRecord>& records) {
  journal->add("world.roofs_with_residency");
  // The sleep comes before the copy, so a test can make this call take a measurable time. A zero
  // or negative delay skips the sleep.
  if (roofs_delay.count() > 0) std::this_thread::sleep_for(roofs_delay);
  // Replaces the caller's vector with a copy of `roofs` rather than appending, so whatever the
  // caller had in it is lost.
  records = roofs;
}

CollectedFrame RecordingWorld::collect_frame(Scene&, const std::vector<EntityRecord>*,
                                             const DoorTable*, double step_seconds) {
  journal->add("world.collect_frame");
  // The entity list and door table pointers are ignored; only the step length is kept, so null
  // pointers are accepted.
  collect_steps.push_back(step_seconds);
  return collected;
}

void RecordingWorld::sync_instances(Scene&, LiveSource&, const LiveResult& result) {
  // The entity count becomes part of the text, for example "world.sync_instances 3". A prefix
  // query for "world.sync_instances" therefore matches every count.
  journal->add(fmt::format("world.sync_instances {}", result.entities.size()));
}

void RecordingWorld::notify(qm_gpu::Queue&) { journal->add("world.notify"); }

// Not journaled. With no `ground` function set, every point has no ground.
std::optional<GroundPoint> RecordingWorld::ground_height(double x, double z) const {
  return ground ? ground(x, z) : std::nullopt;
}

GroundSample RecordingWorld::ground_sample(std::int64_t cell_x, std::int64_t cell_y,
                                           std::int64_t level) const {
  // Counted rather than journaled; the counter is mutable because the override is const.
  ++ground_sample_calls;
  const auto it = samples.find({cell_x, cell_y, level});
  // A cell missing from `samples` yields a value-initialised GroundSample instead of an error, so
  // tests only need to fill the cells they care about.
  return it == samples.end() ? GroundSample{} : it->second;
}

std::optional<CellRecord> RecordingWorld::probe(std::int64_t cell_x, std::int64_t cell_y,
                                                std::int64_t level) const {
  // Every probe is recorded, including those the `cells` function answers with nothing.
  probes.push_back({cell_x, cell_y, level});
  return cells ? cells(cell_x, cell_y, level) : std::nullopt;
}

std::vector<NearSource> RecordingWorld::cells_near(double x, double z, double reach) const {
  near_queries.push_back({x, z, reach});
  return near;
}

std::optional<std::uint32_t> RecordingWorld::is_blocked(std::int64_t x, std::int64_t z) const {
  blocked_queries.push_back({x, z});
  return blocked;
}

EnteredSpace RecordingWorld::enter(Scene&, const Space& space, const SpaceStart& start) {
  // The space's name is part of the journal text, for example "world.enter " followed by the name;
  // `entries` keeps the name together with the start it was given.
  journal->add(fmt::format("world.enter {}", space.name));
  entries.emplace_back(space.name, start);
  return entered;
}

// ---- RecordingScene ----

RecordingScene::RecordingScene(JournalPtr journal) : journal(std::move(journal)), views(1) {}

// Each pool is kept in `shared`, so the double holds a shared reference to it for as long as the
// double lives.
void RecordingScene::replace_shared(std::shared_ptr<qm_engine::JobPool> pool) {
  journal->add("scene.replace_shared");
  shared.push_back(std::move(pool));
}

std::uint32_t RecordingScene::draw_range(qm_gpu::RenderPassEncoder&, const qm_gpu::BindGroup& group,
                                         std::uint32_t first, std::uint32_t end) {
  // The group is told apart by address. Only this double's own `characters_group` member is
  // labelled "characters"; any other group, even an equal copy, is labelled "scene".
  const char* which = &group == &characters_group ? "characters" : "scene";
  journal->add(fmt::format("scene.draw_range {} {} {}", which, first, end));
  // With draws_per_batch 3, a range from 2 to 5 gives 9. An empty or reversed range (end ≤ first)
  // gives 0 rather than wrapping the unsigned subtraction.
  return end > first ? (end - first) * draws_per_batch : 0;
}

std::uint32_t RecordingScene::draw_prepass(qm_gpu::RenderPassEncoder&) {
  journal->add("scene.draw_prepass");
  return prepass_draws;
}

std::uint32_t RecordingScene::draw_blend(qm_gpu::RenderPassEncoder&) {
  journal->add("scene.draw_blend");
  return blend_draws;
}

std::uint32_t RecordingScene::draw_point_shadows(qm_gpu::CommandEncoder&,
                                                 const qm_gpu::PassTimestampWrites*) {
  journal->add("scene.draw_point_shadows");
  return point_shadow_draws;
}

void RecordingScene::record_cull(qm_gpu::Device&, qm_gpu::CommandEncoder&, std::size_t view,
                                 const qm_gpu::PassTimestampWrites*) {
  // The view index is part of the text, so a test can check which cull views were recorded and in
  // what order.
  journal->add(fmt::format("scene.record_cull {}", view));
}

void RecordingScene::request_cull_maps() { journal->add("scene.request_cull_maps"); }

// The render size is ignored. The view and the optional jitter are appended in step, so
// draw_views[i] and jitters[i] belong to the same call.
DrawRebuild RecordingScene::record_scene_draws(qm_gpu::Device&, qm_gpu::Queue&,
                                               std::array<std::uint32_t, 2>, const CameraView& view,
                                               std::optional<std::array<float, 2>> jitter) {
  journal->add("scene.record_scene_draws");
  draw_views.push_back(view);
  jitters.push_back(jitter);
  return rebuild;
}

void RecordingScene::cycle_shadow_mode() {
  journal->add("scene.cycle_shadow_mode");
  // Advances the stored mode with `next`, so repeated calls step through whatever sequence `next`
  // defines.
  shadow_mode = next(shadow_mode);
}

void RecordingScene::nudge_pcf(std::int8_t step) {
  journal->add(fmt::format("scene.nudge_pcf {}", step));
  // Each step moves pcf by 0.25 and the result is clamped to 0–4. Starting from 1.0, a step of +2
  // gives 1.5, and a step of −5 gives −0.25, which is clamped to 0.
  pcf = std::clamp(pcf + 0.25F * static_cast<float>(step), 0.0F, 4.0F);
}

std::uint32_t RecordingScene::record_shadow_cascades(qm_gpu::Device&, qm_gpu::Queue&,
                                                     qm_gpu::CommandEncoder&,
                                                     const qm_gpu::PassTimestampWrites*) {
  journal->add("scene.record_shadow_cascades");
  return cascade_draws;
}

std::uint32_t RecordingScene::record_shadow_casters(qm_gpu::Device&, qm_gpu::Queue&,
                                                    qm_gpu::CommandEncoder&,
                                                    const qm_gpu::PassTimestampWrites*) {
  journal->add("scene.record_shadow_casters");
  return caster_draws;
}

void RecordingScene::take_cascade_readbacks() { journal->add("scene.take_cascade_readbacks"); }

void RecordingScene::set_lights(LightMode mode) {
  // The mode is written into the journal text and kept in `lights`, so light_mode() returns it
  // afterwards.
  journal->add(fmt::format("scene.set_lights {}", mode));
  lights = mode;
}

void RecordingScene::bin_lights(qm_gpu::CommandEncoder&, const qm_gpu::PassTimestampWrites*,
                                std::uint32_t count) {
  // The count the caller passed is journaled; `to_bin` is only the answer of point_lights_to_bin
  // and is not compared with it.
  journal->add(fmt::format("scene.bin_lights {}", count));
}

void RecordingScene::update_night_lights(qm_gpu::Device&, qm_gpu::Queue&, World&,
                                         const CollectedFrame&, lighting::SkyKind) {
  journal->add("scene.update_night_lights");
}

void RecordingScene::update_point_lights(qm_gpu::Device&, qm_gpu::Queue&,
                                         const std::shared_ptr<const VehicleLights>& lights) {
  // Only whether a lights object was passed is recorded: "vehicles" for non-null, "none" for null.
  journal->add(fmt::format("scene.update_point_lights {}", lights ? "vehicles" : "none"));
}

void RecordingScene::set_light_stats(bool on) {
  // fmt writes the bool as "true" or "false", giving for example "scene.set_light_stats true".
  journal->add(fmt::format("scene.set_light_stats {}", on));
  light_stats_on = on;
}

bool RecordingScene::water_record_scene_copy(qm_gpu::CommandEncoder&,
                                             const qm_gpu::PassTimestampWrites*) {
  journal->add("scene.water_record_scene_copy");
  // Returns the preset flag whatever the encoder holds; tests set `water_copy_runs` to choose the
  // branch the caller takes.
  return water_copy_runs;
}

std::uint32_t RecordingScene::water_record(qm_gpu::RenderPassEncoder&) {
  journal->add("scene.water_record");
  return water_draws;
}

void RecordingScene::water_resize_scene_copy(qm_gpu::Device&, const qm_gpu::TextureView&,
                                             const qm_gpu::TextureView&,
                                             std::array<std::uint32_t, 2> size,
                                             std::uint64_t generation) {
  // The views are not kept; sizes and generations are appended in step, one entry per call.
  journal->add("scene.water_resize_scene_copy");
  copy_sizes.push_back(size);
  copy_generations.push_back(generation);
}

std::array<float, 3> RecordingScene::sun_screen(const Vec3f&, const Vec3f&, float, float,
                                                const Vec3f&) const {
  // Returns the preset `sun` for any eye, target or projection. The journal entry is the only
  // trace that the call was made.
  journal->add("scene.sun_screen");
  return sun;
}

lighting::GradeUniform RecordingScene::frame_lighting(const lighting::GradeLook&,
                                                      const std::array<float, 3>&, float,
                                                      float cover) const {
  journal->add("scene.frame_lighting");
  // Only the cover argument is kept; `covers` is mutable because the override is const.
  covers.push_back(cover);
  return grade;
}

// ---- Characters, vehicles, stress, portrait, litter, source ----

void RecordingCharacters::update(Scene&, double step_seconds, const CameraView&, float, float) {
  journal->add("characters.update");
  // The view, render height and field of view are ignored; only the step length is kept.
  steps.push_back(step_seconds);
}

void RecordingCharacters::update_palettes(qm_gpu::CommandEncoder&, Scene&,
                                          const FrustumEye* frustum_eye,
                                          const qm_gpu::PassTimestampWrites*) {
  journal->add("characters.update_palettes");
  // Records true when a frustum eye was passed and false for null, so a test can see which calls
  // were culled against a frustum.
  palettes_with_frustum.push_back(frustum_eye != nullptr);
}

void RecordingCharacters::redress(Scene&, const std::vector<EntityRecord>& entities,
                                  const std::vector<EntityRecord>& cast, const Vehicles* vehicles,
                                  World&) {
  journal->add("characters.redress");
  // Stores the two list sizes as an (entities, cast) pair rather than copies of the lists.
  redressed.emplace_back(entities.size(), cast.size());
  // The vehicles pointer is kept as is and may be null; tests compare it with the address of their
  // own vehicles double.
  seated_by.push_back(vehicles);
}

std::shared_ptr<const VehicleLights> RecordingVehicles::update(
    Scene&, std::optional<std::uint64_t> space_key, const std::vector<VehicleRecord>& vehicles,
    World&, double, Instant) {
  journal->add("vehicles.update");
  // `counts` and `spaces` grow together, one entry per call. The same `lights` pointer is handed
  // back every time and may be null.
  counts.push_back(vehicles.size());
  spaces.push_back(space_key);
  return lights;
}

// The pose and render size are appended in step; the preset `view` is returned whatever they were.
CameraView RecordingStress::orbit_camera(qm_gpu::Queue&, std::array<std::uint32_t, 2> render_size,
                                         const std::optional<ViewPose>& pose) {
  journal->add("stress.orbit_camera");
  poses.push_back(pose);
  sizes.push_back(render_size);
  return view;
}

std::uint32_t RecordingStress::draw(qm_gpu::RenderPassEncoder&) {
  journal->add("stress.draw");
  return draws;
}

// Returns the preset `resolved`; leaving it empty makes the double report that no portrait was
// drawn.
std::optional<qm_gpu::TextureView> RecordingPortrait::draw(qm_gpu::Device&, qm_gpu::Queue&,
                                                           qm_gpu::CommandEncoder&) {
  journal->add("portrait.draw");
  return resolved;
}

// Only the space key is kept; the litter items are not recorded.
void RecordingLitter::sync(Scene&, std::optional<std::uint64_t> space_key, const LitterItems&,
                           World&) {
  journal->add("litter.sync");
  keys.push_back(space_key);
}

std::optional<LiveResult> RecordingLiveSource::frame(Instant now) {
  // The time is recorded even when no result is left to hand out.
  journal->add("source.frame");
  frames.push_back(now);
  // Once `next` passes the last entry, every later call gives nothing. An entry can itself be
  // empty, so an empty answer does not by itself mean the list has run out.
  if (next >= results.size()) return std::nullopt;
  return results[next++];
}

void RecordingLiveSource::camera(double yaw, const math::Mat4& view) {
  journal->add("source.camera");
  cameras.emplace_back(yaw, view);
}

// The pick is copied into the record because the pointer may not outlive the call. The world
// pointer is reduced to whether one was given.
void RecordingLiveSource::input(const qm_engine::InputEvent& event, bool taken,
                                const frame::PickView* pick, World* world) {
  journal->add("source.input");
  inputs.push_back(Input{.event = event,
                         .taken = taken,
                         .pick = pick ? std::optional<frame::PickView>(*pick) : std::nullopt,
                         .world = world != nullptr});
}

bool RecordingSink::receive(std::optional<HearingSnapshot> snapshot) {
  // An empty snapshot is journaled as "sink.receive silence". A prefix query for "sink.receive"
  // still matches it.
  journal->add(snapshot ? "sink.receive" : "sink.receive silence");
  // `n` is taken before the push, so the first call reads answers[0], the second answers[1], and
  // so on.
  const std::size_t n = received.size();
  received.push_back(std::move(snapshot));
  // Once `answers` runs out, every later call is answered true; an empty `answers` means true on
  // every call.
  return n < answers.size() ? answers[n] : true;
}

void RecordingSink::play(std::string_view sound, std::optional<std::array<float, 3>> position) {
  journal->add(fmt::format("sink.play {}", sound));
  // The sound name is copied into a std::string because the view may not outlive the call.
  played.emplace_back(std::string(sound), position);
}

void RecordingSink::clock(double seconds) {
  journal->add("sink.clock");
  clocks.push_back(seconds);
}

}  // namespace qm_render::testing
