#pragma once
// The Vulkan backend's objects. Private to platform/gpu.
//
// Lifetime: every object holds the `DeviceCore` (VkDevice) it was made from, so the device
// goes last; the core also owns the memory blocks and the descriptor and command pools that
// objects return their parts to. A recording keeps each object it uses alive once (objects
// carry the id of the last recording that kept them), and a submission holds those
// references until the queue's completed serial passes its own, which is what defers the
// release of objects dropped while still in use.
// Objects report errors through a weak reference to their `DeviceImpl`, which keeps the
// device's bookkeeping free of reference cycles.
//
// Start-up: each stage's object undoes itself in its destructor (InstanceImpl, DeviceCore,
// DeviceImpl), so a failure part-way releases what was made, in reverse order.
//
// Barriers: every image lives in VK_IMAGE_LAYOUT_GENERAL (surface images go to
// PRESENT_SRC for presenting), and the encoder places a full memory barrier before each
// copy, clear, pass and dispatch. That orders every access without per-resource tracking.

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <vulkan/vulkan.h>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vk/memory.hpp"
#include "platform/gpu/vk/pools.hpp"
#include "platform/wgsl/reflect.hpp"

namespace qm_gpu::detail {

inline constexpr const char* kCore = "qm_gpu::core";
inline constexpr const char* kHal = "qm_gpu::hal";

std::string vk_result_name(VkResult result);

struct InstanceImpl {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  bool validation = false;
  bool debug_utils = false;
  Features hidden;
  std::atomic<std::uint64_t> messages{0};
  PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
  ~InstanceImpl();
};

struct AdapterImpl {
  std::shared_ptr<InstanceImpl> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  AdapterInfo info;
  Features features;  // after hiding
  Limits limits;
  std::uint32_t queue_family = 0;
  bool swapchain = false;
  bool mutable_format = false;
  bool robustness2 = false;
  bool robust_image_access = false;
  // Vulkan 1.3 features that SPIR-V from shader compilers relies on: LocalSizeId, zeroed
  // workgroup memory (WGSL promises it), demote-to-helper.
  bool maintenance4 = false;
  bool zero_workgroup_memory = false;
  bool demote_to_helper = false;
  bool descriptor_indexing = false;
  bool multi_draw_indirect = false;
  bool draw_indirect_first_instance = false;
  bool bc = false;
  bool sampler_anisotropy = false;
  bool independent_blend = false;
  bool sample_rate_shading = false;
  bool storage_image_extended_formats = false;
  bool fragment_stores_and_atomics = false;
  float timestamp_period = 1.0f;
};

struct BufferImpl;
struct TextureImpl;
struct BindGroupImpl;

// The objects a recording keeps alive, each once (`Recording`).
struct RecordingLists {
  std::vector<std::shared_ptr<void>> keep;
  std::vector<std::shared_ptr<BufferImpl>> buffers;
  // Bind groups; the submission checks and dates their buffers and textures through them.
  std::vector<std::shared_ptr<BindGroupImpl>> groups;
  std::vector<std::shared_ptr<TextureImpl>> textures;
  bool has_capacity() const {
    return keep.capacity() + buffers.capacity() + groups.capacity() + textures.capacity() != 0;
  }
  // Releases what the lists keep, keeping their capacity.
  void clear() {
    keep.clear();
    buffers.clear();
    groups.clear();
    textures.clear();
  }
};

// The VkDevice; destroyed after every object made from it.
struct DeviceCore {
  std::shared_ptr<InstanceImpl> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  std::unique_ptr<MemoryAllocator> allocator;
  std::unique_ptr<DescriptorAllocator> descriptors;
  std::unique_ptr<CommandPools> command_pools;
  // Bindings recorded by the device's encoders (`DeviceStatistics::state_bindings`), added
  // when each encoder finishes or goes.
  std::atomic<std::uint64_t> state_bindings{0};
  // Emptied lists of finished recordings, for the next ones: a recording that binds thousands
  // of objects then fills lists of the right size instead of growing them from nothing.
  static constexpr std::size_t kSpareLists = 8;
  std::mutex lists_mutex;
  std::vector<RecordingLists> spare_lists;
  // Empties `lists` and keeps them for a later recording (`take_lists`).
  void give_lists(RecordingLists&& lists);
  // Spare lists into `lists`, when it has none of its own yet.
  void take_lists(RecordingLists& lists);
  ~DeviceCore();

  void name(VkObjectType type, std::uint64_t handle, const std::string& label) const;
};

struct DeviceImpl;

// What every object has. `valid` and `kept_by` come first, which a recording reads and writes
// of every object it uses.
struct ObjectBase {
  bool valid = false;
  std::uint64_t kept_by = 0;  // the id of the last recording that keeps the object alive
  std::shared_ptr<DeviceCore> core;
  std::weak_ptr<DeviceImpl> device;
  std::string label;
};

// Objects are made by `make_lined`: each starts a cache line with its reference counts, and
// objects made one after another lie one after another. A recording that binds thousands of
// objects, each once and cold, then reads one line of each, counts and all, as long as what it
// reads of the object lies in its first `kHotBytes`; objects bound by the thousand put that in
// a base ahead of `ObjectBase`.
inline constexpr std::size_t kCacheLine = 64;
inline constexpr std::size_t kCountBytes = 16;  // the counts ahead of an object made in place
inline constexpr std::size_t kHotBytes = kCacheLine - kCountBytes;

// Whole cache lines for `bytes`, aligned to a line, and their return. Blocks of up to
// `kPooledLines` lines are cut from slabs and kept for reuse once given back.
inline constexpr std::size_t kPooledLines = 16;
void* take_lines(std::size_t bytes);
void give_lines(void* memory, std::size_t bytes);

// Allocates whole cache lines, aligned to a line.
template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) {}  // NOLINT: rebinding is implicit
  T* allocate(std::size_t n) { return static_cast<T*>(take_lines(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { give_lines(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LineAllocator<U>&) const {
    return true;
  }
};

// An object starting a cache line (`LineAllocator`), its counts ahead of it.
template <class T>
std::shared_ptr<T> make_lined() {
  return std::allocate_shared<T>(LineAllocator<T>{});
}

// What binding a buffer reads and its submission dates.
struct BufferHead {
  VkBuffer buffer = VK_NULL_HANDLE;
  std::uint64_t size = 0;
  std::uint64_t last_serial = 0;  // the last submission that used the buffer
  BufferUsages usage;
  bool destroyed = false;
};

// `valid` and `kept_by` follow the head, in the first bytes of `ObjectBase`.
static_assert(sizeof(BufferHead) + 2 * sizeof(std::uint64_t) <= kHotBytes);

struct BufferImpl : BufferHead, ObjectBase {
  MapState map_state = MapState::Unmapped;
  Allocation memory;
  std::byte* host = nullptr;  // persistently mapped, for mappable buffers
  MapMode map_mode = MapMode::Read;
  std::uint64_t map_offset = 0;
  std::uint64_t map_size = 0;
  std::shared_ptr<BufferImpl> staging;  // mapped at creation without being mappable
  // The queue's writes to this buffer not yet recorded (`DeviceImpl::queued`): valid while
  // `queued_batch` is the device's current batch. The newest of them, and the bytes they span.
  std::uint64_t queued_batch = 0;
  std::uint32_t last_queued = 0;
  std::uint64_t queued_begin = 0;
  std::uint64_t queued_end = 0;
  ~BufferImpl();
};

struct TextureImpl : ObjectBase {
  VkImage image = VK_NULL_HANDLE;
  Allocation memory;
  bool owned = true;  // false for surface images
  Extent3d size;
  TextureFormat format = TextureFormat::Undefined;
  TextureUsages usage;
  VkImageUsageFlags vk_usage = 0;  // as the image was created
  std::uint32_t mip_levels = 1;
  std::uint32_t samples = 1;
  std::vector<TextureFormat> view_formats;
  bool destroyed = false;
  ~TextureImpl();
};

struct TextureViewImpl : ObjectBase {
  VkImageView view = VK_NULL_HANDLE;
  std::shared_ptr<TextureImpl> texture;
  TextureFormat format = TextureFormat::Undefined;
  TextureViewDimension dimension = TextureViewDimension::D2;
  TextureAspect aspect = TextureAspect::All;
  std::uint32_t base_mip = 0;
  std::uint32_t mip_count = 1;
  std::uint32_t base_layer = 0;
  std::uint32_t layer_count = 1;
  std::uint32_t width = 1;  // of the base mip level
  std::uint32_t height = 1;
  ~TextureViewImpl();
};

struct SamplerImpl : ObjectBase {
  VkSampler sampler = VK_NULL_HANDLE;
  bool comparison = false;
  bool filtering = false;
  ~SamplerImpl();
};

struct BindGroupLayoutImpl : ObjectBase {
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  std::vector<BindGroupLayoutEntry> entries;     // sorted by binding
  std::string key;                               // equal keys mean interchangeable layouts
  std::vector<VkDescriptorPoolSize> pool_sizes;  // the descriptors of one set, by type
  std::uint32_t dynamic_count = 0;
  // Resources a bind group of the layout holds: buffers, views (array elements counted) and
  // samplers.
  std::uint32_t buffer_count = 0;
  std::uint32_t view_count = 0;
  std::uint32_t sampler_count = 0;
  const BindGroupLayoutEntry* find(std::uint32_t binding) const;
  ~BindGroupLayoutImpl();
};

// What binding a bind group reads: its set (whose set layout identifies the group's layout) and
// how many dynamic offsets it takes.
struct BindGroupHead {
  DescriptorAllocator::Set descriptors;
  std::uint32_t dynamic_count = 0;  // of `dynamics`
};

static_assert(sizeof(BindGroupHead) + 2 * sizeof(std::uint64_t) <= kHotBytes);

struct BindGroupImpl : BindGroupHead, ObjectBase {
  struct Dynamic;
  std::vector<Dynamic> dynamics;
  std::shared_ptr<BindGroupLayoutImpl> layout;
  // What the group holds, in one list: its buffers, then its views (whose textures a
  // submission checks), then its samplers. The first few are held in place: most groups
  // hold a uniform buffer, a texture or two and a sampler, and are made by the thousand.
  static constexpr std::size_t kInlineRefs = 4;
  std::array<std::shared_ptr<void>, kInlineRefs> inline_refs;
  std::vector<std::shared_ptr<void>> more_refs;
  void hold(std::size_t count) {
    if (count > kInlineRefs) more_refs.resize(count - kInlineRefs);
  }
  std::shared_ptr<void>& ref(std::size_t i) {
    return i < kInlineRefs ? inline_refs[i] : more_refs[i - kInlineRefs];
  }
  const std::shared_ptr<void>& ref(std::size_t i) const {
    return i < kInlineRefs ? inline_refs[i] : more_refs[i - kInlineRefs];
  }
  std::size_t buffer_count() const { return layout->buffer_count; }
  std::size_t view_count() const { return layout->view_count; }
  BufferImpl* buffer(std::size_t i) const { return static_cast<BufferImpl*>(ref(i).get()); }
  TextureViewImpl* view(std::size_t i) const {
    return static_cast<TextureViewImpl*>(ref(buffer_count() + i).get());
  }
  // For each dynamic binding in binding order: the bound size, buffer size, base offset.
  struct Dynamic {
    std::uint32_t binding;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t buffer_size;
    bool uniform;
  };
  ~BindGroupImpl();
};

struct PipelineLayoutImpl : ObjectBase {
  VkPipelineLayout layout = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups;  // null for an empty slot
  std::shared_ptr<BindGroupLayoutImpl> empty_slot;           // the set layout of empty slots
  ~PipelineLayoutImpl();
};

struct ShaderModuleImpl : ObjectBase {
  VkShaderModule module = VK_NULL_HANDLE;
  // A WGSL override as a specialization constant of one entry point.
  struct Constant {
    enum class Kind : std::uint8_t { Bool, I32, U32, F32 };
    std::string key;
    Kind kind = Kind::F32;
    std::uint32_t value_id = 0;
    std::optional<std::uint32_t> given_id;  // set to true when the pipeline gives the value
    bool has_default = false;
    bool used = false;
    bool workgroup_size = false;
  };
  struct EntryPoint {
    std::string name;
    ShaderStage stage;
    // WGSL modules translate to one SPIR-V module per entry point; null when `module` holds it.
    VkShaderModule own = VK_NULL_HANDLE;
    std::vector<Constant> constants;
    // Binding arrays without a count in the shader: their lengths come from the pipeline
    // layout's entries, as these specialization constants.
    struct ArrayLength {
      std::uint32_t group = 0;
      std::uint32_t binding = 0;
      std::uint32_t constant_id = 0;
    };
    std::vector<ArrayLength> array_lengths;
    // What the WGSL declares, which pipelines are checked against: the resources the entry
    // point uses statically and its vertex inputs. SPIR-V is taken as it is, unreflected.
    bool reflected = false;
    std::vector<qm_wgsl::BindingInfo> bindings;
    std::vector<qm_wgsl::IoValue> inputs;
  };
  std::vector<EntryPoint> entry_points;
  VkShaderModule for_entry(const std::string& name) const {
    for (const auto& e : entry_points)
      if (e.name == name && e.own) return e.own;
    return module;
  }
  // The name of `name` inside its SPIR-V: translated modules keep GLSL's "main".
  const char* spirv_name(const std::string& name) const {
    for (const auto& e : entry_points)
      if (e.name == name && e.own) return "main";
    return name.c_str();
  }
  ~ShaderModuleImpl();
};

struct RenderPipelineImpl : ObjectBase {
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::shared_ptr<PipelineLayoutImpl> layout;
  std::vector<TextureFormat> color_formats;  // Undefined for an unused slot
  TextureFormat depth_format = TextureFormat::Undefined;
  bool depth_write = false;
  std::uint32_t samples = 1;
  struct VertexBuffer {
    std::uint64_t stride;
    std::uint64_t last_stride;  // bytes the last element needs
    VertexStepMode step;
  };
  std::vector<VertexBuffer> vertex_buffers;
  ~RenderPipelineImpl();
};

struct ComputePipelineImpl : ObjectBase {
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::shared_ptr<PipelineLayoutImpl> layout;
  ~ComputePipelineImpl();
};

struct QuerySetImpl : ObjectBase {
  VkQueryPool pool = VK_NULL_HANDLE;
  QueryType type = QueryType::Timestamp;
  std::uint32_t count = 0;
  ~QuerySetImpl();
};

// A number no recording has had before; never 0, which no object's `kept_by` can match.
std::uint64_t new_recording_id();

// What a recorded command buffer carries to its submission: each object it uses, once.
struct Recording : RecordingLists {
  std::uint64_t id = 0;  // unique per recording, given at its first use
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;

  // Whether `object` is kept already; marks it kept when not. An object used by two
  // recordings in turn may be kept twice, which is harmless.
  bool kept(ObjectBase& object) {
    // The queue's writes may keep upload memory before they have a command buffer.
    if (id == 0) id = new_recording_id();
    if (object.kept_by == id) return true;
    object.kept_by = id;
    return false;
  }
  // Buffers and textures go through `use`, so that submissions can check and date them.
  template <class T>
  void keep_once(const std::shared_ptr<T>& object) {
    static_assert(!std::is_same_v<T, BufferImpl> && !std::is_same_v<T, TextureImpl> &&
                  !std::is_same_v<T, BindGroupImpl>);
    if (!kept(*object)) keep.push_back(object);
  }
  void use(const std::shared_ptr<BufferImpl>& buffer) {
    if (!kept(*buffer)) buffers.push_back(buffer);
  }
  void use(const std::shared_ptr<TextureImpl>& texture) {
    if (!kept(*texture)) textures.push_back(texture);
  }
  // Returns the command pool of a recording never submitted, and its lists.
  void recycle(DeviceCore& core);
};

struct EncoderImpl : ObjectBase {
  Recording rec;
  enum class State { Open, RenderPass, ComputePass, Finished } state = State::Open;

  // Pass state.
  // The recording keeps the buffer alive (`Recording::use`); the binding only points at it,
  // so that rebinding per draw costs no reference count.
  struct VertexBinding {
    const BufferImpl* buffer = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  // The device's limits and features, as the checks of every command read them.
  Limits limits;
  Features features;
  // Pipelines and groups are kept alive by the recording.
  RenderPipelineImpl* render_pipeline = nullptr;
  ComputePipelineImpl* compute_pipeline = nullptr;
  std::vector<BindGroupImpl*> groups;
  std::vector<std::vector<std::uint32_t>> group_offsets;  // dynamic offsets per group index
  // Groups set since they were last bound, by index, and the layout they were bound for:
  // a draw binds only what changed.
  std::uint32_t dirty_groups = 0;
  const PipelineLayoutImpl* bound_layout = nullptr;
  // What the draws' checks of the pass's state found, so that a draw after nothing changed
  // checks only its own arguments. The bound layout's slots that take a group, by index, and
  // whether each was set at a draw: a group once set stays set until the pass ends, so later
  // draws check only the groups set since.
  std::uint32_t layout_groups = 0;
  bool groups_complete = false;
  // The pipeline whose vertex buffers were all set when the elements they hold were worked out
  // (null once a vertex buffer is set again): the instances every per-instance buffer holds,
  // and, once a draw needed them, the vertices every per-vertex buffer holds.
  const RenderPipelineImpl* vertex_checked = nullptr;
  std::uint64_t instance_limit = 0;
  std::uint64_t vertex_limit = 0;
  bool vertex_limit_known = false;
  std::vector<std::optional<VertexBinding>> vertex_buffers;
  std::optional<VertexBinding> index_buffer;
  IndexFormat index_format = IndexFormat::Uint32;
  std::vector<TextureFormat> pass_colors;
  TextureFormat pass_depth = TextureFormat::Undefined;
  bool pass_depth_read_only = false;
  std::uint32_t pass_samples = 1;
  std::uint32_t pass_width = 0;
  std::uint32_t pass_height = 0;
  std::shared_ptr<QuerySetImpl> end_query_set;
  std::optional<std::uint32_t> end_query;
  // Pipelines, bind groups and vertex and index buffers bound on the device, not yet added to
  // the core's count.
  std::uint64_t bindings = 0;
  void count_bindings() {
    if (core && bindings != 0) core->state_bindings.fetch_add(bindings, std::memory_order_relaxed);
    bindings = 0;
  }

  ~EncoderImpl();
};

struct CommandBufferImpl : ObjectBase {
  Recording rec;
  bool submitted = false;
  ~CommandBufferImpl();
};

struct SurfaceImpl;

struct DeviceImpl : std::enable_shared_from_this<DeviceImpl> {
  std::shared_ptr<AdapterImpl> adapter;
  std::shared_ptr<DeviceCore> core;
  std::string label;
  Features features;
  Limits limits;
  bool depth_linear_filter = false;
  bool warned_depth_filter = false;
  bool lost = false;
  // Pipelines the driver was asked to build, whether or not it could.
  std::uint64_t pipeline_builds = 0;

  VkSemaphore timeline = VK_NULL_HANDLE;
  std::uint64_t submitted = 0;

  struct InFlight {
    std::uint64_t serial;
    std::vector<std::pair<VkCommandPool, VkCommandBuffer>> pools;
    std::vector<RecordingLists> keep;  // of each recording submitted
  };
  std::deque<InFlight> in_flight;

  struct PendingMap {
    std::shared_ptr<BufferImpl> buffer;
    std::uint64_t serial;
    MapCallback callback;
    MapStatus status;
  };
  std::vector<PendingMap> maps;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> done_callbacks;

  // Writes and initialisation recorded ahead of the next submission.
  Recording pending;
  // Binary semaphores the next submission waits on (surface acquisitions), and the
  // semaphores free for reuse once a serial has finished.
  std::vector<VkSemaphore> waits;
  std::vector<std::pair<std::uint64_t, VkSemaphore>> retired_semaphores;

  std::mutex error_mutex;
  std::vector<std::pair<ErrorFilter, std::optional<GpuError>>> scopes;
  ErrorHandler handler;

  ~DeviceImpl();

  void report(ErrorKind kind, std::string message);
  void validation(std::string message) { report(ErrorKind::Validation, std::move(message)); }
  // The recording of pending writes, begun if need be; null (with the error reported) when
  // no command buffer could be had.
  VkCommandBuffer pending_cb();
  std::uint64_t completed();
  void retire(std::uint64_t done);
  // Submits `cbs` after the pending writes; waits on the surface acquisitions when asked.
  // Returns the serial, 0 on failure.
  std::uint64_t submit(std::vector<Recording>&& recordings,
                       std::vector<VkSemaphore> extra_signals = {});
  VkSemaphore take_semaphore();
  void retire_semaphore(std::uint64_t serial, VkSemaphore semaphore);
  // A host-visible buffer for uploads, filled with `data`.
  std::shared_ptr<BufferImpl> staging(std::span<const std::byte> data);
  // A staging buffer of `size` bytes whose head is `data` (at most `size` bytes); the rest is
  // left as the memory came.
  std::shared_ptr<BufferImpl> staging(std::uint64_t size, std::span<const std::byte> data);

  // Queue writes go through chunks of host memory filled front to back; a full chunk is
  // reused once the submissions that read it have finished, so steady per-frame uploads
  // allocate nothing.
  struct UploadChunk {
    std::shared_ptr<BufferImpl> buffer;
    std::uint64_t used = 0;
    std::uint64_t serial = 0;  // the last submission that reads it
    std::uint32_t staged = 0;  // slices handed out by `stage` and not yet written or dropped
  };
  static constexpr std::uint64_t kUploadChunkBytes = 4u << 20;
  std::optional<UploadChunk> upload_chunk;
  std::vector<UploadChunk> spent_chunks;
  struct Slice {
    VkBuffer buffer = VK_NULL_HANDLE;
    std::uint64_t offset = 0;
    std::byte* host = nullptr;  // where the slice's bytes sit for the host
  };
  // Room for `size` bytes of upload memory, in the current chunk or, for a large size, in a
  // staging buffer of its own (`memory` either way); the slice's buffer is null when memory ran
  // out.
  struct Reserved {
    Slice slice;
    std::shared_ptr<BufferImpl> memory;
    bool in_chunk = false;
  };
  Reserved reserve_upload(std::uint64_t size);
  // `data` copied into upload memory that stays valid until the next submission finishes;
  // the buffer is null when memory ran out.
  Slice upload(std::span<const std::byte> data);
  // Upload memory its caller fills in place (`Queue::stage_write`): a chunk holding it is not
  // reused before `unstage`.
  Reserved stage(std::uint64_t size);
  // Gives back staged memory of `capacity` bytes at `slice`, of which the first `written` go
  // with the next submission (none when it was dropped). The chunk's newest slice returns the
  // bytes it did not use.
  void unstage(const std::shared_ptr<BufferImpl>& memory, const Slice& slice,
               std::uint64_t capacity, std::uint64_t written);
  UploadChunk* chunk_of(const BufferImpl* memory);
  // Returns upload chunks no submission has read for as long as an empty memory block waits,
  // so that a burst of uploads (a level's loading) does not keep its memory for good.
  void trim_uploads(std::uint64_t done);

  // Queue writes wait, their bytes already in upload memory, until pending work is next
  // recorded (`pending_cb`, a submission): then they are recorded together, one barrier per
  // round rather than one per write, and their copies grouped by source and destination.
  // Writes of one round touch disjoint bytes of each buffer, so a round's copies may run in
  // any order; a write over bytes an earlier one touches goes into a later round, or, when
  // the newest of those holds all its bytes, into that one's upload bytes.
  struct QueuedWrite {
    BufferImpl* buffer = nullptr;  // kept alive by `pending`
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    Slice source;
    std::uint32_t round = 0;
    std::uint32_t previous = 0;  // the previous queued write to the same buffer, or kNoWrite
  };
  static constexpr std::uint32_t kNoWrite = UINT32_MAX;
  // How many earlier writes to one buffer a write looks through for overlaps; past that it
  // takes a round of its own after every other.
  static constexpr std::uint32_t kOverlapLookBack = 32;
  std::vector<QueuedWrite> queued;
  std::uint32_t queued_rounds = 0;
  std::uint64_t queue_batch = 1;            // changes each time the queued writes are recorded
  std::vector<std::uint32_t> queued_order;  // scratch for recording, kept for its capacity
  std::vector<VkBufferCopy> queued_regions;
  // Queues a write of `data` to `buffer` at `offset` (checked, not empty); reports an error
  // when upload memory ran out. With `staged`, `data` already lies there in upload memory.
  void queue_write(const std::shared_ptr<BufferImpl>& buffer, std::uint64_t offset,
                   std::span<const std::byte> data, const Slice* staged = nullptr);
  // Records the queued writes into `cb` and forgets them.
  void record_queued_writes(VkCommandBuffer cb);
  // Forgets the queued writes unrecorded (their recording failed).
  void drop_queued_writes();
};

// ---- helpers shared by the backend files

std::shared_ptr<DeviceImpl> lock(const ObjectBase& object);
VkFormat to_vk(TextureFormat format);
TextureFormat from_vk(VkFormat format);
VkCompareOp to_vk(CompareFunction function);
VkImageAspectFlags aspect_of(TextureFormat format);
// What the driver needs of a resource's memory, into `request`.
void buffer_requirements(const DeviceCore& core, VkBuffer buffer, MemoryRequest& request);
void image_requirements(const DeviceCore& core, VkImage image, MemoryRequest& request);
// Begins a recording in a recycled command pool.
VkResult begin_recording(DeviceCore& core, Recording& rec);
ErrorKind kind_of(VkResult result);
void full_barrier(VkCommandBuffer cb);
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                   VkImageLayout to);
std::string name_of(const std::string& kind, const std::string& label);

}  // namespace qm_gpu::detail
