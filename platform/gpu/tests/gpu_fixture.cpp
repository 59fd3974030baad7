/*
 * Runs GoogleTest cases on a GPU device with validation on, shared by the cases of a program
 * unless a case makes its own. A global environment creates the shared instance, adapter, device
 * and queue on first request. It routes every uncaptured device error into whichever list is the
 * current sink, and releases the device after the last case or once a case has lost it. Each
 * case's SetUp reports what happened between cases, copies the shared handles and points the sink
 * at its own list. TearDown checks error scopes, uncaptured errors and validation counts, then
 * restores the sink; helpers compile GLSL and read GPU data back.
 */
#include "platform/gpu/tests/gpu_fixture.hpp"

#include <cstring>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <ostream>
#include <sstream>

#include <shaderc/shaderc.hpp>

namespace qm_gpu::testing {

// Compiles for a Vulkan 1.3 target, and any stage other than Vertex or Fragment is compiled as
// compute. A failed compile adds a nonfatal failure carrying the compiler's message, and the words
// the result holds are still returned.
std::vector<std::uint32_t> compile_glsl(const std::string& source, Stage stage) {
  shaderc::Compiler compiler;
  shaderc::CompileOptions options;
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  const shaderc_shader_kind kind = stage == Stage::Vertex     ? shaderc_vertex_shader
                                   : stage == Stage::Fragment ? shaderc_fragment_shader
                                                              : shaderc_compute_shader;
  auto result = compiler.CompileGlslToSpv(source, kind, "test.glsl", options);
  EXPECT_EQ(result.GetCompilationStatus(), shaderc_compilation_status_success)
      << result.GetErrorMessage();
  return {result.cbegin(), result.cend()};
}

ShaderModule glsl_module(Device& device, const std::string& source, Stage stage) {
  return device.create_shader_module(
      {.label = "test", .source = SpirvSource{compile_glsl(source, stage)}});
}

namespace {

// Gives "Suite.Name" for the running case, or an empty string outside any case.
std::string current_case() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

// An instance with validation, its preferred adapter and a device with all its features.
// Gives nothing, and the reason in `failure`, when one of them cannot be made.
std::optional<SharedGpu> make_gpu(Features hidden, std::uint32_t max_memory_allocations,
                                  std::string* failure) {
  auto instance = Instance::create({.validation = true, .hidden_features = hidden});
  if (!instance) {
    *failure = instance.error().to_string();
    return std::nullopt;
  }
  auto adapter = instance->request_adapter();
  if (!adapter) {
    *failure = adapter.error().to_string();
    return std::nullopt;
  }
  // Every feature the adapter reports is requested, so which features a test sees depends only on
  // what was hidden at instance creation.
  auto device = adapter->request_device({.label = "test",
                                         .required_features = adapter->features(),
                                         .max_memory_allocations = max_memory_allocations});
  if (!device) {
    *failure = device.error().to_string();
    return std::nullopt;
  }
  return SharedGpu{*instance, *adapter, *device, device->queue()};
}

// Owns the shared device between the cases of a test program and releases it after the last
// one. Uncaptured errors of every device the tests make go to one sink: the running case's
// list, or between cases a list of the environment's own, reported by the next case.
class GpuEnvironment final : public ::testing::Environment {
 public:
  // Creates the shared GPU at most once per failure: a non-empty failure_ stops retries, and later
  // calls report the same reason. After release() empties gpu_ with failure_ still empty, the next
  // call builds a new device, and the message baseline restarts at zero for its new instance.
  const SharedGpu* acquire() {
    if (gpu_) return &*gpu_;
    if (failure_.empty()) {
      gpu_ = make_gpu({}, 0, &failure_);
      if (gpu_) {
        install_handler(gpu_->device);
        messages_seen_ = 0;
      }
    }
    if (!gpu_) {
      ADD_FAILURE() << "no shared GPU device: " << failure_;
      return nullptr;
    }
    return &*gpu_;
  }

  void install_handler(Device& device) {
    // The handler pushes into whatever sink_ points at when the error arrives, so set_sink can
    // redirect errors of devices created earlier.
    device.set_uncaptured_error_handler([this](const GpuError& e) {
      std::lock_guard guard(mutex_);
      sink_->push_back(e);
    });
  }

  // Null restores between_. A case must do this before its own list is destroyed, as TearDown
  // does, or later errors would land in a dead vector.
  void set_sink(std::vector<GpuError>* sink) {
    std::lock_guard guard(mutex_);
    sink_ = sink ? sink : &between_;
  }

  // Fails the running case for what came after the last case had ended.
  void report_since_last_case() {
    // Only messages logged since case_ended set messages_seen_ fail the current case.
    const std::string from = last_case_.empty() ? "before the first case" : "after " + last_case_;
    std::vector<GpuError> errors;
    {
      std::lock_guard guard(mutex_);
      // Swapping under the lock empties between_ and lets failures be reported without holding the
      // mutex the handler needs.
      errors.swap(between_);
    }
    for (const GpuError& e : errors) {
      ADD_FAILURE() << "uncaptured GPU error " << from << " ended: " << e.to_string();
    }
    if (gpu_) {
      const std::uint64_t now = gpu_->instance.validation_message_count();
      if (now != messages_seen_) {
        ADD_FAILURE() << now - messages_seen_ << " validation-layer messages (logged above) came "
                      << from << " ended, as its fixture's objects were released";
      }
      messages_seen_ = now;
    }
  }

  // Takes the count at the end of each case, so growth before the next SetUp is blamed on objects
  // released after that case.
  void case_ended(std::string name) {
    last_case_ = std::move(name);
    if (gpu_) messages_seen_ = gpu_->instance.validation_message_count();
  }

  void add_release_hook(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

  // Releases the shared device, checking that the validation layer stays quiet meanwhile.
  void release() {
    if (!gpu_) return;
    // Hooks run newest first and before the device is waited on and dropped.
    for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) (*it)();
    hooks_.clear();
    // Waiting lets pending work finish so its messages are reported before the baseline is taken.
    gpu_->device.poll(PollType::Wait);
    std::cout << "shared GPU device at the end: " << describe(gpu_->device.statistics()) << "\n";
    report_since_last_case();
    const std::uint64_t before = gpu_->instance.validation_message_count();
    // Keeps an instance handle of its own so the count can still be read once gpu_ is reset.
    Instance instance = gpu_->instance;
    gpu_.reset();
    EXPECT_EQ(instance.validation_message_count(), before)
        << "the validation layer complained while the shared device was released";
  }

  // Runs after the last case; release returns at once if a lost device was already released.
  void TearDown() override { release(); }

 private:
  // Empty before the first acquire, after a failed creation and after release.
  std::optional<SharedGpu> gpu_;
  std::string failure_;
  std::vector<std::function<void()>> hooks_;
  std::mutex mutex_;
  std::vector<GpuError> between_;
  // The running case's list, or between_ outside any case.
  std::vector<GpuError>* sink_ = &between_;
  std::string last_case_;
  // The validation count last checked, the baseline for report_since_last_case.
  std::uint64_t messages_seen_ = 0;
};

// The function-local static registers the environment only once, and GoogleTest takes ownership of
// it.
GpuEnvironment& environment() {
  static GpuEnvironment* const env =
      static_cast<GpuEnvironment*>(::testing::AddGlobalTestEnvironment(new GpuEnvironment));
  return *env;
}

// Registered before main runs the cases, so that the device goes after the last one.
[[maybe_unused]] GpuEnvironment& registered = environment();

}  // namespace

const SharedGpu* shared_gpu() { return environment().acquire(); }

std::string describe(const DeviceStatistics& s) {
  const auto mib = [](std::uint64_t bytes) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1 << 20) << " MiB";
    return out.str();
  };
  std::ostringstream out;
  out << s.memory_blocks << " memory blocks of " << mib(s.memory_block_bytes) << ", "
      << mib(s.memory_used_bytes) << " used; " << s.descriptor_pools << " descriptor pools; "
      << s.command_pools << " command pools";
  return out.str();
}

// Hooks registered here run, newest first, when the shared device is released.
void on_shared_gpu_release(std::function<void()> release) {
  environment().add_release_hook(std::move(release));
}

// Errors and messages from between cases are reported first, so they fail this case rather than
// being lost. The count taken here is this case's baseline, since the shared instance's count
// keeps growing over the program.
void GpuTest::SetUp() {
  GpuEnvironment& env = environment();
  env.report_since_last_case();
  const SharedGpu* gpu = env.acquire();
  // On failure this returns before the sink is redirected, so errors keep going to between_.
  ASSERT_NE(gpu, nullptr);
  instance_ = gpu->instance;
  adapter_ = gpu->adapter;
  device_ = gpu->device;
  queue_ = gpu->queue;
  shared_messages_at_start_ = instance_.validation_message_count();
  env.set_sink(&uncaptured_);
}

// Moves the case onto a device of its own with the given hidden features and allocation cap. An
// earlier own device is checked and destroyed first; otherwise the case's work on the shared
// device is waited on and judged against the start count, and the environment keeps the shared
// device. The handler is installed on the new device too, so its errors reach the same sink.
void GpuTest::recreate(const OwnDevice& options) {
  GpuEnvironment& env = environment();
  if (own_device_) {
    check_device_state();
  } else {
    // What the case did on the shared device so far is judged now.
    if (device_) device_.poll(PollType::Wait);
    const SharedGpu* gpu = shared_gpu();
    if (gpu) {
      EXPECT_EQ(gpu->instance.validation_message_count(), shared_messages_at_start_)
          << "the validation layer reported problems (logged above)";
    }
  }
  // Handles are cleared before make_gpu, so a failed ASSERT leaves the case holding none.
  device_ = {};
  queue_ = {};
  adapter_ = {};
  instance_ = {};
  std::string failure;
  auto gpu = make_gpu(options.hidden, options.max_memory_allocations, &failure);
  ASSERT_TRUE(gpu) << failure;
  own_device_ = true;
  instance_ = gpu->instance;
  adapter_ = gpu->adapter;
  device_ = gpu->device;
  queue_ = gpu->queue;
  env.install_handler(device_);
}

void GpuTest::check_device_state() {
  GpuEnvironment& env = environment();
  if (device_) {
    device_.poll(PollType::Wait);
    // Popping with no scope open reports an error; until it does, the case left scopes open.
    std::vector<GpuError> probe;
    // Probe errors go to a local list so the complaint from the extra pop is not charged to the
    // case.
    env.set_sink(&probe);
    int left_open = 0;
    // The first pop that reports an error ends the count. With two scopes left open, pops one and
    // two pass silently, the third reports, and left_open ends at 2.
    while (left_open < 64) {
      device_.pop_error_scope();
      if (!probe.empty()) break;
      ++left_open;
    }
    env.set_sink(&uncaptured_);
    EXPECT_EQ(left_open, 0) << "the case left error scopes open";
    // Errors other than the expected no-scope complaint stay with the case's uncaptured errors.
    for (auto& e : probe) {
      if (e.message.find("no error scope open") == std::string::npos) {
        uncaptured_.push_back(std::move(e));
      }
    }
  }
  for (const auto& e : uncaptured_) ADD_FAILURE() << "uncaptured GPU error: " << e.to_string();
  uncaptured_.clear();
  // On the shared device only messages since SetUp count, and the device is kept.
  if (!own_device_) {
    if (instance_) {
      EXPECT_EQ(instance_.validation_message_count(), shared_messages_at_start_)
          << "the Khronos validation layer reported problems (logged above)";
    }
    return;
  }
  // An own device's instance was made by this case, so any message at all is a failure.
  const std::uint64_t messages = instance_ ? instance_.validation_message_count() : 0;
  EXPECT_EQ(messages, 0u) << "the Khronos validation layer reported problems (logged above)";
  device_ = {};
  queue_ = {};
  adapter_ = {};
  // Messages can also come while the device is destroyed.
  const std::uint64_t after = instance_ ? instance_.validation_message_count() : 0;
  EXPECT_EQ(after, messages) << "the validation layer complained during tear-down";
  instance_ = {};
  own_device_ = false;
}

void GpuTest::TearDown() {
  GpuEnvironment& env = environment();
  bool lost = false;
  // Loss is looked for before check_device_state, which reports and clears uncaptured_.
  for (const auto& e : uncaptured_) lost = lost || e.kind == ErrorKind::DeviceLost;
  const bool shared_lost = lost && !own_device_;
  check_device_state();
  device_ = {};
  queue_ = {};
  adapter_ = {};
  instance_ = {};
  // The sink goes back to between_ before uncaptured_ is destroyed with the fixture.
  env.set_sink(nullptr);
  // A lost device is no use to the next case.
  if (shared_lost) env.release();
  env.case_ended(current_case());
}

// Copies the range into a mappable staging buffer and submits. It then blocks on poll until the
// map callback has run; if polling returns first, done stays false and the case fails.
std::vector<std::byte> GpuTest::read_buffer(const Buffer& buffer, std::uint64_t offset,
                                            std::uint64_t size) {
  Buffer staging = device_.create_buffer(
      {.label = "readback", .size = size, .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
  CommandEncoder encoder = device_.create_command_encoder();
  encoder.copy_buffer_to_buffer(buffer, offset, staging, 0, size);
  submit(encoder);
  bool done = false;
  staging.map_async(MapMode::Read, 0, size, [&](MapStatus s) {
    EXPECT_EQ(s, MapStatus::Success);
    done = true;
  });
  device_.poll(PollType::Wait);
  EXPECT_TRUE(done);
  auto range = staging.mapped_range(0, size);
  std::vector<std::byte> out(range.begin(), range.end());
  staging.unmap();
  return out;
}

// Reads one mip level of one layer as tightly packed rows of blocks. Width 10 at mip 1 gives w =
// 5; with 1x1 blocks of 4 bytes, row = 20, rounded up to the next multiple of
// kCopyBytesPerRowAlignment. A 4x4 block format at w = 5 gives bw = 2, so the copy extent is
// rounded up to whole blocks.
std::vector<std::byte> GpuTest::read_texture(const Texture& texture, std::uint32_t mip,
                                             std::uint32_t layer) {
  const FormatInfo fi = format_info(texture.format());
  const std::uint32_t w = std::max(texture.size().width >> mip, 1u);
  const std::uint32_t h = std::max(texture.size().height >> mip, 1u);
  const std::uint32_t bw = (w + fi.block_width - 1) / fi.block_width;
  const std::uint32_t bh = (h + fi.block_height - 1) / fi.block_height;
  const std::uint32_t row = bw * fi.block_bytes;
  const std::uint32_t padded =
      (row + kCopyBytesPerRowAlignment - 1) / kCopyBytesPerRowAlignment * kCopyBytesPerRowAlignment;
  Buffer buffer = device_.create_buffer({.label = "texture readback",
                                         .size = std::uint64_t{padded} * bh,
                                         .usage = BufferUsage::CopySrc | BufferUsage::CopyDst});
  CommandEncoder encoder = device_.create_command_encoder();
  encoder.copy_texture_to_buffer(
      {.texture = texture, .mip_level = mip, .origin = {0, 0, layer}},
      {.buffer = buffer, .layout = {.offset = 0, .bytes_per_row = padded, .rows_per_image = bh}},
      {bw * fi.block_width, bh * fi.block_height, 1});
  submit(encoder);
  auto padded_bytes = read_buffer(buffer, 0, std::uint64_t{padded} * bh);
  std::vector<std::byte> out(std::size_t{row} * bh);
  // Strips each row's padding so the result holds row * bh bytes.
  for (std::uint32_t y = 0; y < bh; ++y) {
    std::memcpy(out.data() + std::size_t{y} * row, padded_bytes.data() + std::size_t{y} * padded,
                row);
  }
  return out;
}

// The size is rounded up to a multiple of 4, e.g. 6 bytes become 8, and the padded copy with
// zeroed tail bytes is what gets written.
Buffer GpuTest::buffer_with(std::span<const std::byte> data, BufferUsages usage) {
  Buffer b = device_.create_buffer(
      {.label = "data", .size = (data.size() + 3) / 4 * 4, .usage = usage | BufferUsage::CopyDst});
  std::vector<std::byte> padded(data.begin(), data.end());
  padded.resize((data.size() + 3) / 4 * 4);
  queue_.write_buffer(b, 0, padded);
  return b;
}

// GoogleTest uses this to print pixels as numbers in failure messages.
void PrintTo(const Rgba8& p, std::ostream* os) {
  *os << "(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ")";
}

// Each group of four bytes becomes one pixel, and trailing bytes are dropped: 10 bytes give 2
// pixels.
std::vector<Rgba8> as_rgba8(const std::vector<std::byte>& bytes) {
  std::vector<Rgba8> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace qm_gpu::testing
