// The dialogue portrait's per-frame costs, with their goals. Each pair alternates subject and
// baseline in one loop, so a change in the machine's load falls on both sides of its `ratio`:
// - Portrait_frame: a frame with a cached entry at 256 x 256 (face positions, palette, stage
//   writes, the two passes recorded) beside recording the same two passes alone; at most 2x
//   (Release). `gpu_us` is the two passes' time on the device, from timestamps.
// - Portrait_animation: face_positions and pose of the dressable speaker beside the queue
//   writes of the positions and palette they produce; at most 3x.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "render/pipelines.hpp"
#include "render/portrait/portrait.hpp"
#include "render/streaming/litter.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_gpu;
using namespace qm_render::portrait;
using Clock = std::chrono::steady_clock;

// Reports means per iteration in microseconds plus a ratio of totals. For example, 2 ms subject
// and 1 ms baseline over 100 iterations give 20, 10 and 2.
void report_portrait(benchmark::State& state, Clock::duration subject, Clock::duration baseline) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["subject_us"] = std::chrono::duration<double, std::micro>(subject).count() / n;
  state.counters["baseline_us"] = std::chrono::duration<double, std::micro>(baseline).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(subject) / std::chrono::duration<double>(baseline);
}

const std::filesystem::path& cooked_folder() {
  // Runs once, on first use. The process id in the folder name keeps concurrent runs apart.
  static const std::filesystem::path dir = [] {
    const auto d = std::filesystem::temp_directory_path() /
                   ("qm_portrait_bench_" + std::to_string(::getpid()));
    // Writes the two assets, under the ids that loaded() opens.
    qm_cooked::write_cooked_folder(
        d, qm_cooked::CookedFolder{
               .assets = {{"character:body-v2", "character",
                           qm_cooked::character_file(qm_cooked::dressable_character()), ""},
                          {"catalogue:world", "catalogue",
                           qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()), ""}}});
    return d;
  }();
  return dir;
}

qm_render::capture::Worn ada() {
  return {.look = {"feminine", "pale", "hair.long", "fade.full", "black", "stubble.none",
                   std::nullopt, std::nullopt},
          .equipment = {{"body", "shirt.red"}, {"legs", "trousers.red"}}};
}

struct Loaded {
  qm_assets::CookedContainer container;
  qm_assets::CharacterAsset set;
  qm_render::characters::look::Wardrobe wardrobe;
};

// Opens and parses both assets once, throwing if either fails to open or parse.
const Loaded& loaded() {
  static const Loaded l = [] {
    auto container = qm_render::litter::open_cooked(cooked_folder(), "character:body-v2");
    auto catalogue_file = qm_render::litter::open_cooked(cooked_folder(), "catalogue:world");
    if (!container || !catalogue_file) throw std::runtime_error("the bench folder");
    auto set = qm_assets::CharacterAsset::parse(*container);
    auto catalogue = qm_assets::CatalogueAsset::parse(*catalogue_file);
    if (!set || !catalogue) throw std::runtime_error("the bench assets");
    // The wardrobe is made from the parsed catalogue by id_maps.
    return Loaded{std::move(*container), *set, qm_render::characters::look::id_maps(*catalogue)};
  }();
  return l;
}

void Portrait_frame(benchmark::State& state) {
  Device& device = qm_render::bench::device();
  Queue queue = device.queue();
  auto source = std::make_shared<qm_render::PortraitSource>();
  source->request.speaker = qm_render::PortraitSpeaker{
      .speaker = "ada", .worn = ada(), .expression = "talk.friendly", .size = 256, .side = 1};
  // The renderer reads the speaker request already set on the shared source, and assets from the
  // bench folder.
  auto made = PortraitRenderer::create(device, source, cooked_folder());
  if (!made) throw std::runtime_error(made.error().fmt());
  PortraitRenderer& portrait = **made;
  {
    CommandEncoder first = device.create_command_encoder();
    portrait.draw(device, queue, first);
    queue.submit(first.finish());
  }

  // The baseline's own copies of what the two passes use.
  auto subject = PortraitSubject::build(loaded().set, loaded().wardrobe, ada());
  if (!subject) throw std::runtime_error(subject.error());
  const BindGroupLayout stage_l = stage_layout(device), resolve_l = resolve_layout(device);
  const RenderPipeline pipeline = *qm_render::pipelines::portrait(device, "portrait", stage_l);
  const RenderPipeline resolve =
      *qm_render::pipelines::portrait_resolve(device, "portrait_resolve", resolve_l);
  const auto buffer = [&](std::uint64_t size, BufferUsages usage) {
    // Every buffer gets CopyDst added to the usage asked for.
    return device.create_buffer({.size = size, .usage = usage | BufferUsage::CopyDst});
  };
  const Buffer stage = buffer(sizeof(Stage), BufferUsage::Uniform);
  // Sizes use 48 bytes per inverse bind, 12 per position, 60 per vertex and 4 per index, matching
  // the Uint32 index format below.
  const Buffer palette = buffer(48 * subject->inverse_binds.size(), BufferUsage::Storage);
  const Buffer positions = buffer(12 * subject->positions.size(), BufferUsage::Vertex);
  const Buffer vertices = buffer(60 * subject->vertices.size(), BufferUsage::Vertex);
  const Buffer indices = buffer(4 * subject->indices.size(), BufferUsage::Index);
  const BindGroup group = device.create_bind_group(
      {.layout = stage_l, .entries = {{0, BufferBinding{stage}}, {1, BufferBinding{palette}}}});
  const auto target = [&](TextureFormat format, std::uint32_t samples, TextureUsages usage) {
    return device.create_texture(
        {.size = {256, 256, 1}, .sample_count = samples, .format = format, .usage = usage});
  };
  // The colour and depth targets are 4-sample; the resolve target is single-sample and reads the
  // 4-sample frame through resolve_group.
  const TextureView frame = target(TextureFormat::Rgba8UnormSrgb, 4,
                                   TextureUsage::TextureBinding | TextureUsage::RenderAttachment)
                                .create_view();
  const TextureView depth =
      target(TextureFormat::Depth32Float, 4, TextureUsage::RenderAttachment).create_view();
  const TextureView image =
      target(TextureFormat::Rgba8UnormSrgb, 1, TextureUsage::RenderAttachment).create_view();
  const BindGroup resolve_group =
      device.create_bind_group({.layout = resolve_l, .entries = {{0, frame}}});
  // Four queries: 0 and 1 bracket the first pass, 2 and 3 the second.
  const QuerySet timestamps = device.create_query_set({.count = 4});
  const auto passes = [&](CommandEncoder& encoder, bool timed) {
    // The first pass draws the subject into the multisampled frame, clearing depth to 1. The
    // second draws 3 vertices into the single-sample image from that frame.
    RenderPassDescriptor d{.color_attachments = {RenderPassColorAttachment{.view = frame}},
                           .depth_stencil_attachment = RenderPassDepthStencilAttachment{
                               .view = depth, .depth_clear_value = 1}};
    if (timed) d.timestamp_writes = PassTimestampWrites{timestamps, 0, 1};
    RenderPassEncoder pass = encoder.begin_render_pass(d);
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.set_vertex_buffer(0, positions);
    pass.set_vertex_buffer(1, vertices);
    pass.set_index_buffer(indices, IndexFormat::Uint32);
    pass.draw_indexed(static_cast<std::uint32_t>(subject->indices.size()));
    pass.end();
    RenderPassDescriptor r{.color_attachments = {RenderPassColorAttachment{.view = image}}};
    if (timed) r.timestamp_writes = PassTimestampWrites{timestamps, 2, 3};
    RenderPassEncoder second = encoder.begin_render_pass(r);
    second.set_pipeline(resolve);
    second.set_bind_group(0, resolve_group);
    second.draw(3);
    second.end();
  };

  // Which side goes first alternates: the first encoder after a wait also reclaims the
  // finished frame's pools.
  Clock::duration subject_time{}, baseline_time{};
  bool subject_first = true;
  for (auto _ : state) {
    const auto portrait_frame = [&] {
      const auto start = Clock::now();
      CommandEncoder a = device.create_command_encoder();
      benchmark::DoNotOptimize(portrait.draw(device, queue, a));
      CommandBuffer drawn = a.finish();
      subject_time += Clock::now() - start;
      return drawn;
    };
    const auto record = [&] {
      const auto start = Clock::now();
      CommandEncoder b = device.create_command_encoder();
      passes(b, false);
      CommandBuffer recorded = b.finish();
      baseline_time += Clock::now() - start;
      return recorded;
    };
    if (subject_first) {
      queue.submit(portrait_frame());
      queue.submit(record());
    } else {
      queue.submit(record());
      queue.submit(portrait_frame());
    }
    subject_first = !subject_first;
    // Waits for the device each iteration, outside both timed spans, so the next iteration starts
    // with no frames pending.
    device.poll(PollType::Wait);
  }
  report_portrait(state, subject_time, baseline_time);

  // After the loop there are five timed recordings; spans 0 and 1 are the two passes, summed, then
  // averaged over the five.
  double gpu_ns = 0;
  constexpr int kTimed = 5;
  for (int i = 0; i < kTimed; ++i) {
    CommandEncoder e = device.create_command_encoder();
    passes(e, true);
    const auto spans = qm_render::bench::timestamp_spans_ns(device, e, timestamps, 4);
    gpu_ns += spans.at(0) + spans.at(1);
  }
  state.counters["gpu_us"] = gpu_ns / kTimed / 1000.0;
}
BENCHMARK(Portrait_frame)->Unit(benchmark::kMicrosecond);

void Portrait_animation(benchmark::State& state) {
  Device& device = qm_render::bench::device();
  Queue queue = device.queue();
  auto subject = PortraitSubject::build(loaded().set, loaded().wardrobe, ada());
  if (!subject) throw std::runtime_error(subject.error());
  const FaceLibrary library = face::library("talk.laughing");
  const Buffer positions =
      device.create_buffer({.size = 12 * subject->positions.size(),
                            .usage = BufferUsage::Vertex | BufferUsage::CopyDst});
  const Buffer palette =
      device.create_buffer({.size = 48 * subject->inverse_binds.size(),
                            .usage = BufferUsage::Storage | BufferUsage::CopyDst});
  // Computed once before the loop, so face and rows already exist; each iteration reassigns them.
  auto face = subject->face_positions(library, 0.97f);
  auto rows = subject->pose(library, 0.97f);
  Clock::duration subject_time{}, baseline_time{};
  float t = 0;
  std::uint64_t frame = 0;  // `state.iterations()` stays 0 inside the loop
  for (auto _ : state) {
    // Advances about one 60 Hz frame each iteration, passed through face::wrap.
    t = face::wrap(t + 0.016f);
    const auto start = Clock::now();
    face = subject->face_positions(library, t);
    rows = subject->pose(library, t);
    benchmark::DoNotOptimize(face.data());
    benchmark::DoNotOptimize(rows.data());
    const auto middle = Clock::now();
    // Writes at byte 12 × face_start, so only the face range of the positions buffer changes. For
    // example, a face_start of 1000 writes from byte 12,000.
    queue.write_buffer(positions, 12 * subject->face_start, std::as_bytes(std::span(face)));
    queue.write_buffer(palette, 0, std::as_bytes(std::span(rows)));
    const auto end = Clock::now();
    subject_time += middle - start;
    baseline_time += end - middle;
    bench::end_frame(device, queue, ++frame);
  }
  // An empty submission and a wait, so the queued writes complete before the counters are
  // reported.
  queue.submit(device.create_command_encoder().finish());
  device.poll(PollType::Wait);
  report_portrait(state, subject_time, baseline_time);
  // Sizes come from the last iteration's output.
  state.counters["face_vertices"] = static_cast<double>(face.size());
  state.counters["joints"] = static_cast<double>(rows.size());
}
BENCHMARK(Portrait_animation)->Unit(benchmark::kMicrosecond);

}  // namespace
