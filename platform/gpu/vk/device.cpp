// Instance, adapters, device and queue.
//
// Sections: adapter probing; DeviceImpl (errors, recordings, submission, retirement, upload
// memory); Instance; Adapter (device creation); Device; Queue.

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/gpu/vk/internal.hpp"

namespace qm_gpu {
namespace detail {

// ---- adapter probing

namespace {

// Receives validation-layer messages for the instance's debug messenger. Messages of warning
// severity or higher are counted and logged. Returning VK_FALSE lets the Vulkan call that raised
// the message carry on instead of failing it.
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  // The user data is the InstanceImpl that Instance::create passes as pUserData. The messenger is
  // destroyed in ~InstanceImpl, so the pointer outlives every call made through it.
  auto* instance = static_cast<InstanceImpl*>(user);
  // Severity bits grow in value with severity, so this test admits warnings and errors alike.
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    instance->messages.fetch_add(1);
    // The layer may leave the id or the text null; each is then logged as an empty string.
    QM_ERROR(kHal, "validation layer", {"id", data->pMessageIdName ? data->pMessageIdName : ""},
             {"message", data->pMessage ? data->pMessage : ""});
  }
  return VK_FALSE;
}

// Linear search with an exact, case-sensitive name match. It is used for both instance and device
// extension lists.
bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  return std::any_of(list.begin(), list.end(), [&](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, name) == 0;
  });
}

// Returns null for a physical device that lacks any hard requirement: API 1.3, a family with both
// graphics and compute, dynamic rendering, synchronization2, timeline semaphores and
// robustBufferAccess. Otherwise it fills the adapter's raw feature flags, its public Features set
// (minus the instance's hidden ones), its Limits and its AdapterInfo.
std::shared_ptr<AdapterImpl> probe(const std::shared_ptr<InstanceImpl>& instance,
                                   VkPhysicalDevice physical) {
  auto a = std::make_shared<AdapterImpl>();
  a->instance = instance;
  a->physical = physical;
  vkGetPhysicalDeviceProperties(physical, &a->properties);
  // apiVersion packs major, minor and patch so that later versions compare greater. A 1.2 device
  // is rejected here, and so is any 1.2 device that has every extension.
  if (a->properties.apiVersion < VK_API_VERSION_1_3) return nullptr;

  // Standard two-call enumeration: the first call gets the count, the second fills a vector of
  // that size.
  std::uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
  bool found = false;
  // Takes the first family that has both graphics and compute. Later families are never looked at,
  // even if they also fit.
  for (std::uint32_t i = 0; i < family_count; ++i) {
    constexpr VkQueueFlags kWanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    if ((families[i].queueFlags & kWanted) == kWanted) {
      a->queue_family = i;
      found = true;
      break;
    }
  }
  if (!found) return nullptr;
  // Zero valid timestamp bits means the chosen family cannot write timestamps. That rules out
  // Feature::TimestampQuery below.
  const bool timestamps_valid = families[a->queue_family].timestampValidBits > 0;

  std::uint32_t ext_count = 0;
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &ext_count, nullptr);
  std::vector<VkExtensionProperties> exts(ext_count);
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &ext_count, exts.data());
  a->swapchain = has_extension(exts, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  a->mutable_format = has_extension(exts, VK_KHR_SWAPCHAIN_MUTABLE_FORMAT_EXTENSION_NAME);

  // Query chain f2 -> v12 -> v13, with robustness2 added at the tail only when the extension is
  // listed. A struct for an extension the device does not offer must not be chained.
  VkPhysicalDeviceRobustness2FeaturesEXT robust2{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
  VkPhysicalDeviceVulkan13Features v13{.sType =
                                           VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceVulkan12Features v12{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, .pNext = &v13};
  const bool has_robust2 = has_extension(exts, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
  if (has_robust2) v13.pNext = &robust2;
  VkPhysicalDeviceFeatures2 f2{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                               .pNext = &v12};
  vkGetPhysicalDeviceFeatures2(physical, &f2);
  // Hard requirements. Missing any one of them hides the device from every adapter request.
  if (!v13.dynamicRendering || !v13.synchronization2 || !v12.timelineSemaphore ||
      !f2.features.robustBufferAccess) {
    return nullptr;
  }
  // Both the extension and its robustBufferAccess2 feature are needed. request_device enables the
  // extension only when this flag is set.
  a->robustness2 = has_robust2 && robust2.robustBufferAccess2;
  a->robust_image_access = v13.robustImageAccess;
  a->maintenance4 = v13.maintenance4;
  a->zero_workgroup_memory = v13.shaderZeroInitializeWorkgroupMemory;
  a->demote_to_helper = v13.shaderDemoteToHelperInvocation;
  // Binding arrays need all four descriptor-indexing features together. One missing bit turns off
  // the whole Feature::BindingArrays.
  a->descriptor_indexing = v12.runtimeDescriptorArray && v12.descriptorBindingPartiallyBound &&
                           v12.shaderSampledImageArrayNonUniformIndexing &&
                           v12.descriptorBindingSampledImageUpdateAfterBind;
  a->multi_draw_indirect = f2.features.multiDrawIndirect;
  a->draw_indirect_first_instance = f2.features.drawIndirectFirstInstance;
  a->bc = f2.features.textureCompressionBC;
  a->sampler_anisotropy = f2.features.samplerAnisotropy;
  a->independent_blend = f2.features.independentBlend;
  a->sample_rate_shading = f2.features.sampleRateShading;
  a->storage_image_extended_formats = f2.features.shaderStorageImageExtendedFormats;
  a->fragment_stores_and_atomics = f2.features.fragmentStoresAndAtomics;
  a->timestamp_period = a->properties.limits.timestampPeriod;

  Features features;
  if (a->descriptor_indexing) features.insert(Feature::BindingArrays);
  if (a->multi_draw_indirect) features.insert(Feature::MultiDrawIndirect);
  // Indirect-count draws are offered only on top of multi-draw-indirect.
  if (a->multi_draw_indirect && v12.drawIndirectCount) features.insert(Feature::IndirectCount);
  if (a->draw_indirect_first_instance) features.insert(Feature::IndirectFirstInstance);
  if (a->bc) features.insert(Feature::TextureCompressionBc);
  if (timestamps_valid && a->properties.limits.timestampComputeAndGraphics) {
    features.insert(Feature::TimestampQuery);
  }
  // Features named in the instance's hidden set are removed here. Every later reader, including
  // the binding-array limit below and request_device's check, sees the reduced set.
  a->features = features.without(instance->hidden);

  const VkPhysicalDeviceLimits& l = a->properties.limits;
  Limits& m = a->limits;
  m.max_texture_dimension_2d = l.maxImageDimension2D;
  m.max_texture_array_layers = l.maxImageArrayLayers;
  // Several limits are capped at fixed ceilings (8 bind groups, 16 vertex buffers, 32 attributes,
  // 8 color attachments), whatever the hardware reports.
  m.max_bind_groups = std::min(l.maxBoundDescriptorSets, 8u);
  // A fixed value, not read from the device.
  m.max_bindings_per_bind_group = 1000;
  m.max_dynamic_uniform_buffers_per_pipeline_layout = l.maxDescriptorSetUniformBuffersDynamic;
  m.max_dynamic_storage_buffers_per_pipeline_layout = l.maxDescriptorSetStorageBuffersDynamic;
  m.max_sampled_textures_per_shader_stage = l.maxPerStageDescriptorSampledImages;
  m.max_samplers_per_shader_stage = l.maxPerStageDescriptorSamplers;
  m.max_storage_buffers_per_shader_stage = l.maxPerStageDescriptorStorageBuffers;
  m.max_storage_textures_per_shader_stage = l.maxPerStageDescriptorStorageImages;
  m.max_uniform_buffers_per_shader_stage = l.maxPerStageDescriptorUniformBuffers;
  // Reads the reduced feature set. If BindingArrays is hidden or unsupported, the limit is 0 even
  // when the hardware has sampled-image slots.
  m.max_binding_array_elements_per_shader_stage =
      a->features.contains(Feature::BindingArrays) ? l.maxPerStageDescriptorSampledImages : 0;
  m.max_uniform_buffer_binding_size = l.maxUniformBufferRange;
  m.max_storage_buffer_binding_size = l.maxStorageBufferRange;
  // Alignment is at least 4. A device reporting 1 is given 4, and one reporting 256 keeps 256.
  m.min_uniform_buffer_offset_alignment =
      static_cast<std::uint32_t>(std::max<VkDeviceSize>(l.minUniformBufferOffsetAlignment, 4));
  m.min_storage_buffer_offset_alignment =
      static_cast<std::uint32_t>(std::max<VkDeviceSize>(l.minStorageBufferOffsetAlignment, 4));
  m.max_vertex_buffers = std::min(l.maxVertexInputBindings, 16u);
  // maxBufferSize comes from the maintenance4 properties, chained into a second properties query.
  VkPhysicalDeviceMaintenance4Properties m4{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
  VkPhysicalDeviceProperties2 p2{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                 .pNext = &m4};
  vkGetPhysicalDeviceProperties2(physical, &p2);
  m.max_buffer_size = m4.maxBufferSize;
  m.max_vertex_attributes = std::min(l.maxVertexInputAttributes, 32u);
  m.max_vertex_buffer_array_stride = l.maxVertexInputBindingStride;
  m.max_color_attachments = std::min(l.maxColorAttachments, 8u);
  m.max_compute_workgroup_storage_size = l.maxComputeSharedMemorySize;
  m.max_compute_invocations_per_workgroup = l.maxComputeWorkGroupInvocations;
  m.max_compute_workgroup_size_x = l.maxComputeWorkGroupSize[0];
  m.max_compute_workgroup_size_y = l.maxComputeWorkGroupSize[1];
  m.max_compute_workgroup_size_z = l.maxComputeWorkGroupSize[2];
  // One limit must hold for all three dimensions, so it takes the smallest. Counts of 65535, 65535
  // and 1024 give 1024.
  m.max_compute_workgroups_per_dimension =
      std::min({l.maxComputeWorkGroupCount[0], l.maxComputeWorkGroupCount[1],
                l.maxComputeWorkGroupCount[2]});

  AdapterInfo& info = a->info;
  // deviceName is a null-terminated fixed array, copied into the string.
  info.name = a->properties.deviceName;
  info.backend = "vulkan";
  info.vendor = a->properties.vendorID;
  info.device = a->properties.deviceID;
  // Maps the Vulkan device type. Any type not listed becomes Other, which ranks below virtual GPUs
  // in request_adapter.
  switch (a->properties.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: info.type = AdapterType::DiscreteGpu; break;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: info.type = AdapterType::IntegratedGpu; break;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: info.type = AdapterType::VirtualGpu; break;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: info.type = AdapterType::Cpu; break;
    default: info.type = AdapterType::Other; break;
  }
  // Driver name and info come from the driver properties, through another chained properties
  // query.
  VkPhysicalDeviceDriverProperties driver{.sType =
                                              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceProperties2 dp{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                 .pNext = &driver};
  vkGetPhysicalDeviceProperties2(physical, &dp);
  info.driver = driver.driverName;
  info.driver_info = driver.driverInfo;
  return a;
}

}  // namespace

// The messenger must be destroyed before the instance that owns it. Its destroy function is
// fetched at run time, like the create function in Instance::create, and is skipped if it is not
// found.
InstanceImpl::~InstanceImpl() {
  if (messenger != VK_NULL_HANDLE) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance, messenger, nullptr);
  }
  if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

// Waiting for idle first means no pool, descriptor set or memory block is still in use on the
// device when the allocators release them. All three are children of the VkDevice and must go
// before vkDestroyDevice.
DeviceCore::~DeviceCore() {
  if (device != VK_NULL_HANDLE) {
    vkDeviceWaitIdle(device);
    // Every object made from the device is gone, so its pools and blocks are free.
    command_pools.reset();
    // Order matters only in that all three resets come before the device is destroyed.
    descriptors.reset();
    allocator.reset();
    vkDestroyDevice(device, nullptr);
  }
}

// Attaches a debug name to a Vulkan object. It does nothing when the name function was not loaded
// (no debug utils), when the label is empty or when the handle is null.
void DeviceCore::name(VkObjectType type, std::uint64_t handle, const std::string& label) const {
  if (!instance->set_object_name || label.empty() || handle == 0) return;
  VkDebugUtilsObjectNameInfoEXT info{.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT,
                                     .objectType = type,
                                     .objectHandle = handle,
                                     .pObjectName = label.c_str()};
  instance->set_object_name(device, &info);
}

// Returns null once the owning DeviceImpl has been destroyed, since objects hold only a weak
// reference to it.
std::shared_ptr<DeviceImpl> lock(const ObjectBase& object) { return object.device.lock(); }

// Sorts a failing VkResult into the public error kinds. The four exhaustion codes count as
// OutOfMemory, device loss is DeviceLost, and every other code is Internal.
ErrorKind kind_of(VkResult r) {
  if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY ||
      r == VK_ERROR_TOO_MANY_OBJECTS || r == VK_ERROR_OUT_OF_POOL_MEMORY) {
    return ErrorKind::OutOfMemory;
  }
  return r == VK_ERROR_DEVICE_LOST ? ErrorKind::DeviceLost : ErrorKind::Internal;
}

// Ids start at 1 and only grow, so 0 can mean "no id yet", as begin_recording tests.
std::uint64_t new_recording_id() {
  // Ids tell recordings apart for as long as the process runs.
  static std::atomic<std::uint64_t> next_id{1};
  return next_id.fetch_add(1);
}

// Takes a pool and command-buffer pair (first is the pool, second the buffer) and begins it for
// one submission. If beginning fails, the pair goes straight back and the recording is left
// untouched. On success the recording gets an id if it had none, reusable lists from the spare
// stock, and the pool and buffer.
VkResult begin_recording(DeviceCore& core, Recording& rec) {
  auto pool = core.command_pools->acquire();
  if (!pool) return pool.error();
  VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                 .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
  const VkResult r = vkBeginCommandBuffer(pool->second, &begin);
  if (r != VK_SUCCESS) {
    core.command_pools->recycle(pool->first, pool->second);
    return r;
  }
  // A recording that already has an id keeps it.
  if (rec.id == 0) rec.id = new_recording_id();
  core.take_lists(rec);
  rec.pool = pool->first;
  rec.cb = pool->second;
  return VK_SUCCESS;
}

// Returns the command buffer to its pool, clears both handles so a second recycle does nothing
// with them, and hands the reference lists to the core's spare stock. Afterwards *this is
// moved-from.
void Recording::recycle(DeviceCore& core) {
  if (pool != VK_NULL_HANDLE) core.command_pools->recycle(pool, cb);
  pool = VK_NULL_HANDLE;
  cb = VK_NULL_HANDLE;
  core.give_lists(std::move(*this));
}

// Keeps emptied lists for reuse, at most kSpareLists of them. Lists with no allocated capacity are
// not worth keeping and are just dropped.
void DeviceCore::give_lists(RecordingLists&& lists) {
  RecordingLists emptied = std::move(lists);
  if (!emptied.has_capacity()) return;
  // The references go here, outside the lock: releasing an object may release others.
  emptied.clear();
  // The lock covers only the stock, not the clearing above.
  std::lock_guard guard(lists_mutex);
  if (spare_lists.size() < kSpareLists) spare_lists.push_back(std::move(emptied));
}

// Gives a recording list storage from the stock when it has none of its own. Lists that already
// have capacity are left alone, and an empty stock leaves them unchanged.
void DeviceCore::take_lists(RecordingLists& lists) {
  if (lists.has_capacity()) return;
  std::lock_guard guard(lists_mutex);
  if (spare_lists.empty()) return;
  // The lists may already hold what was kept before the command buffer: keep it.
  RecordingLists& spare = spare_lists.back();
  // Whatever the recording held is appended to the spare's storage, so nothing it kept before is
  // dropped by the swap.
  for (auto& k : lists.keep) spare.keep.push_back(std::move(k));
  for (auto& b : lists.buffers) spare.buffers.push_back(std::move(b));
  for (auto& g : lists.groups) spare.groups.push_back(std::move(g));
  for (auto& t : lists.textures) spare.textures.push_back(std::move(t));
  lists = std::move(spare);
  // The spare was moved into lists, so only the empty shell is popped.
  spare_lists.pop_back();
}

// A global barrier: every earlier write, in any stage, becomes visible to every later read or
// write. It separates the rounds of queued copies and closes the pending recording before
// submission.
void full_barrier(VkCommandBuffer cb) {
  VkMemoryBarrier2 barrier{
      .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2,
      .srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
      .srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT,
      .dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
      .dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT};
  VkDependencyInfo dep{.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                       .memoryBarrierCount = 1,
                       .pMemoryBarriers = &barrier};
  vkCmdPipelineBarrier2(cb, &dep);
}

// Moves a whole image (every mip and layer of the given aspect) from one layout to another, with
// the broadest stage and access masks. The queue family indices are ignored, so no ownership
// transfer takes place.
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                   VkImageLayout to) {
  VkImageMemoryBarrier2 barrier{
      .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
      .srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
      .srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT,
      .dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
      .dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
      .oldLayout = from,
      .newLayout = to,
      .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
      .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
      .image = image,
      .subresourceRange = {.aspectMask = aspect,
                           .baseMipLevel = 0,
                           .levelCount = VK_REMAINING_MIP_LEVELS,
                           .baseArrayLayer = 0,
                           .layerCount = VK_REMAINING_ARRAY_LAYERS}};
  VkDependencyInfo dep{.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                       .imageMemoryBarrierCount = 1,
                       .pImageMemoryBarriers = &barrier};
  vkCmdPipelineBarrier2(cb, &dep);
}

// ---- DeviceImpl

DeviceImpl::~DeviceImpl() {
  // A DeviceImpl without a core has nothing to release.
  if (!core) return;
  // Waiting for idle guarantees that no in-flight command buffer still reads staging memory or
  // buffers released below.
  vkDeviceWaitIdle(core->device);
  queued.clear();
  // Returns the unsubmitted queue-writes recording and its lists. The queued writes cleared above
  // are never recorded.
  pending.recycle(*core);
  pending = {};
  for (InFlight& f : in_flight) {
    // The device is idle, so in-flight command buffers go back without checking the timeline.
    for (const auto& [pool, cb] : f.pools) core->command_pools->recycle(pool, cb);
  }
  in_flight.clear();
  for (PendingMap& m : maps) {
    // Maps still waiting go back to Unmapped. Their callbacks are dropped with the list and never
    // run.
    if (m.buffer->map_state == MapState::Pending) m.buffer->map_state = MapState::Unmapped;
  }
  maps.clear();
  upload_chunk.reset();
  spent_chunks.clear();
  // Wait semaphores that never reached a submission are destroyed, as are the retired ones
  // whatever their serial, since nothing runs any more.
  for (VkSemaphore s : waits) vkDestroySemaphore(core->device, s, nullptr);
  for (auto& [serial, s] : retired_semaphores) vkDestroySemaphore(core->device, s, nullptr);
  if (timeline != VK_NULL_HANDLE) vkDestroySemaphore(core->device, timeline, nullptr);
}

// Sends an error to the innermost open scope whose filter matches its kind. Only the first error
// such a scope catches is kept, and later ones are dropped. Device loss bypasses scopes. Errors
// that no scope takes go to the uncaptured handler, or to the log if none is set.
void DeviceImpl::report(ErrorKind kind, std::string message) {
  GpuError error{kind, std::move(message)};
  ErrorHandler h;
  {
    std::lock_guard guard(error_mutex);
    // Any kind other than Validation and OutOfMemory falls under the Internal filter.
    const ErrorFilter filter = kind == ErrorKind::Validation    ? ErrorFilter::Validation
                               : kind == ErrorKind::OutOfMemory ? ErrorFilter::OutOfMemory
                                                                : ErrorFilter::Internal;
    if (kind != ErrorKind::DeviceLost) {
      // Scopes are searched from the newest, so a nested scope catches an error before an outer
      // one with the same filter.
      for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        if (it->first == filter) {
          if (!it->second) it->second = std::move(error);
          return;
        }
      }
    }
    // The handler is copied under the lock and called after it is released. A handler that pushes
    // scopes or replaces itself therefore does not deadlock on error_mutex.
    h = handler;
  }
  if (h) {
    h(error);
  } else {
    QM_ERROR(kCore, "uncaptured GPU error", {"error", error.to_string()});
  }
}

// Begins the recording for the queue's own commands on first use. If beginning fails, the queued
// writes can no longer be recorded, so they are dropped and the failure is reported, and the
// caller gets a null command buffer.
VkCommandBuffer DeviceImpl::pending_cb() {
  if (pending.cb == VK_NULL_HANDLE) {
    const VkResult r = begin_recording(*core, pending);
    if (r != VK_SUCCESS) {
      drop_queued_writes();
      report(kind_of(r), fmt::format("recording the queue's writes: {}", vk_result_name(r)));
      return VK_NULL_HANDLE;
    }
  }
  // What is recorded next comes after the writes queued before it.
  if (!queued.empty()) record_queued_writes(pending.cb);
  return pending.cb;
}

// Defers a write into `queued` instead of recording a copy at once. A write that overlaps an
// earlier queued write to the same buffer is placed in a later round, and a barrier separates
// rounds. If the newest overlapping write fully contains the new range, the bytes are patched into
// that write's staging memory in place. Example: A writes [0,64) and B writes [16,32); B lands in
// A's slice at offset 16. If B instead writes [48,80), it gets round 1.
void DeviceImpl::queue_write(const std::shared_ptr<BufferImpl>& buffer, std::uint64_t offset,
                             std::span<const std::byte> data, const Slice* staged) {
  BufferImpl& b = *buffer;
  const std::uint64_t end = offset + data.size();
  // The per-buffer fields count only when queued_batch matches the current batch.
  // drop_queued_writes bumps queue_batch, which makes every buffer's fields stale at once without
  // touching any buffer.
  const bool has_queued = b.queued_batch == queue_batch;
  std::uint32_t round = 0;
  // A fast reject using the span that covers all of this buffer's queued writes. A write outside
  // it stays in round 0 with no walk.
  if (has_queued && offset < b.queued_end && end > b.queued_begin) {
    bool newest = true;
    std::uint32_t looked = 0;
    // Walks this buffer's own queued writes, newest first, through their previous links.
    for (std::uint32_t i = b.last_queued; i != kNoWrite; i = queued[i].previous) {
      // After kOverlapLookBack entries the walk stops and the write goes after every round so far.
      // That orders it after any write it might overlap, unseen ones included.
      if (++looked > kOverlapLookBack) {
        round = queued_rounds;
        break;
      }
      QueuedWrite& w = queued[i];
      // Half-open ranges: a write that ends where the other starts does not overlap it.
      if (offset >= w.offset + w.size || w.offset >= end) continue;
      // Only the newest overlapping write may be patched. Writing into an older one that a newer
      // write also overlaps would let the older bytes win.
      if (newest && offset >= w.offset && end <= w.offset + w.size) {
        // No later write touches these bytes: this one's bytes replace that one's in place,
        // still unread by the device.
        std::memcpy(w.source.host + (offset - w.offset), data.data(), data.size());
        return;
      }
      newest = false;
      // One round past every overlapping write seen. Overlaps in rounds 0 and 2 give round 3.
      round = std::max(round, w.round + 1);
    }
  }
  // A staged slice already holds the caller's bytes. Otherwise the data is copied into upload
  // memory now.
  const Slice slice = staged ? *staged : upload(data);
  // The write is lost, and only reported.
  if (!slice.buffer)
    return report(ErrorKind::OutOfMemory, "write_buffer: no memory for the upload");
  const auto index = static_cast<std::uint32_t>(queued.size());
  queued.push_back({.buffer = &b,
                    .offset = offset,
                    .size = data.size(),
                    .source = slice,
                    .round = round,
                    .previous = has_queued ? b.last_queued : kNoWrite});
  // queued_rounds stays one past the highest round in use, the value the look-back cut-off above
  // assigns.
  queued_rounds = std::max(queued_rounds, round + 1);
  // A buffer's first write in a batch resets the span, and later ones widen it.
  b.queued_begin = has_queued ? std::min(b.queued_begin, offset) : offset;
  b.queued_end = has_queued ? std::max(b.queued_end, end) : end;
  b.queued_batch = queue_batch;
  b.last_queued = index;
  pending.use(buffer);
}

// Records every queued write as copy commands on cb, grouped so that each (round, destination,
// source) triple takes a single vkCmdCopyBuffer with several regions. Example: round 0 has X<-S
// twice and Y<-S once, and round 1 has X<-S. The result is a barrier, one two-region copy, one
// copy, a barrier, and one copy.
void DeviceImpl::record_queued_writes(VkCommandBuffer cb) {
  queued_order.resize(queued.size());
  for (std::uint32_t i = 0; i < queued.size(); ++i) queued_order[i] = i;
  // By round, then by destination and source, so that one copy command takes each pair's
  // regions; within a round the order is free.
  std::sort(queued_order.begin(), queued_order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const QueuedWrite& a = queued[x];
    const QueuedWrite& b = queued[y];
    if (a.round != b.round) return a.round < b.round;
    // std::less<> gives a total order on unrelated pointers, which the plain < operator does not
    // promise.
    if (a.buffer != b.buffer) return std::less<>{}(a.buffer, b.buffer);
    return std::less<>{}(a.source.buffer, b.source.buffer);
  });
  // Starting from a value no round takes puts a barrier before the first group too.
  std::uint32_t round = kNoWrite;
  for (std::size_t i = 0; i < queued_order.size();) {
    const QueuedWrite& first = queued[queued_order[i]];
    // Each round waits for everything before it: earlier rounds' copies to the same bytes,
    // and the earlier submissions' work that still reads what this round overwrites.
    if (first.round != round) {
      full_barrier(cb);
      round = first.round;
    }
    queued_regions.clear();
    std::size_t j = i;
    // Gathers the run of sorted entries that share the first entry's round, destination and
    // source.
    for (; j < queued_order.size(); ++j) {
      const QueuedWrite& w = queued[queued_order[j]];
      if (w.round != first.round || w.buffer != first.buffer ||
          w.source.buffer != first.source.buffer) {
        break;
      }
      queued_regions.push_back(
          {.srcOffset = w.source.offset, .dstOffset = w.offset, .size = w.size});
    }
    vkCmdCopyBuffer(cb, first.source.buffer, first.buffer->buffer,
                    static_cast<std::uint32_t>(queued_regions.size()), queued_regions.data());
    i = j;
  }
  // The writes are now recorded. Clearing them and advancing the batch makes every buffer's
  // per-batch fields stale.
  drop_queued_writes();
}

void DeviceImpl::drop_queued_writes() {
  queued.clear();
  queued_rounds = 0;
  ++queue_batch;
}

// Returns the highest serial the device has finished. If the query fails it returns 0, so nothing
// is taken as done.
std::uint64_t DeviceImpl::completed() {
  std::uint64_t value = 0;
  if (vkGetSemaphoreCounterValue(core->device, timeline, &value) != VK_SUCCESS) return 0;
  return value;
}

// in_flight is in ascending serial order, because submit appends each new serial at the back.
// Popping from the front while the serial is done returns command buffers and lists in the order
// they finished.
void DeviceImpl::retire(std::uint64_t done) {
  while (!in_flight.empty() && in_flight.front().serial <= done) {
    for (const auto& [pool, cb] : in_flight.front().pools) core->command_pools->recycle(pool, cb);
    for (RecordingLists& lists : in_flight.front().keep) core->give_lists(std::move(lists));
    in_flight.pop_front();
  }
}

// Hands out a binary semaphore. It reuses the first retired one whose waiting submission has
// finished, and creates one only if none has. It returns null after reporting if creation fails.
VkSemaphore DeviceImpl::take_semaphore() {
  const std::uint64_t done = completed();
  for (auto it = retired_semaphores.begin(); it != retired_semaphores.end(); ++it) {
    if (it->first <= done) {
      VkSemaphore s = it->second;
      retired_semaphores.erase(it);
      return s;
    }
  }
  VkSemaphore s = VK_NULL_HANDLE;
  VkSemaphoreCreateInfo info{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  const VkResult r = vkCreateSemaphore(core->device, &info, nullptr, &s);
  if (r != VK_SUCCESS) {
    report(kind_of(r), fmt::format("creating a semaphore: {}", vk_result_name(r)));
    return VK_NULL_HANDLE;
  }
  return s;
}

// The semaphore becomes reusable once `serial` has completed on the timeline.
void DeviceImpl::retire_semaphore(std::uint64_t serial, VkSemaphore semaphore) {
  retired_semaphores.emplace_back(serial, semaphore);
}

// Ends the queue-writes recording and submits it ahead of the given recordings in one
// vkQueueSubmit2. The submission waits on every semaphore in `waits`, signals the timeline at the
// next serial, and signals any extra binary semaphores. It returns that serial, or 0 on failure.
// Example: after five successful submissions this one signals 6, and if it fails submitted stays
// 5, so the next attempt uses 6 again.
std::uint64_t DeviceImpl::submit(std::vector<Recording>&& recordings,
                                 std::vector<VkSemaphore> extra_signals) {
  if (lost) {
    report(ErrorKind::DeviceLost, "the device is lost; nothing more can be submitted");
    return 0;
  }
  std::vector<Recording> all;
  // Flushes queued writes into the pending recording, creating it if need be.
  if (!queued.empty()) pending_cb();
  if (pending.cb != VK_NULL_HANDLE) {
    // The closing barrier makes the copies visible to the caller's command buffers, which follow
    // in the same batch.
    full_barrier(pending.cb);
    const VkResult ended = vkEndCommandBuffer(pending.cb);
    if (ended != VK_SUCCESS) {
      // The writes are lost; what they kept alive goes when the recording does.
      pending.recycle(*core);
      pending = {};
      // Nothing is submitted, so the caller's recordings are returned too.
      for (Recording& r : recordings) r.recycle(*core);
      report(kind_of(ended),
             fmt::format("recording the queue's writes: {}", vk_result_name(ended)));
      return 0;
    }
    // Going first in the submission puts the queue's writes before every caller command.
    all.push_back(std::move(pending));
    pending = {};
  }
  for (Recording& r : recordings) all.push_back(std::move(r));

  const std::uint64_t serial = submitted + 1;
  std::vector<VkCommandBufferSubmitInfo> cbs;
  for (const Recording& r : all) {
    cbs.push_back({.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, .commandBuffer = r.cb});
  }
  std::vector<VkSemaphoreSubmitInfo> wait_infos;
  // Binary waits, at all stages. The list is cleared only after a successful submission.
  for (VkSemaphore s : waits) {
    wait_infos.push_back({.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO,
                          .semaphore = s,
                          .stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT});
  }
  std::vector<VkSemaphoreSubmitInfo> signal_infos;
  signal_infos.push_back({.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO,
                          .semaphore = timeline,
                          .value = serial,
                          .stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT});
  // Binary semaphores, so no value is given.
  for (VkSemaphore s : extra_signals) {
    signal_infos.push_back({.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO,
                            .semaphore = s,
                            .stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT});
  }
  VkSubmitInfo2 info{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2,
                     .waitSemaphoreInfoCount = static_cast<std::uint32_t>(wait_infos.size()),
                     .pWaitSemaphoreInfos = wait_infos.data(),
                     .commandBufferInfoCount = static_cast<std::uint32_t>(cbs.size()),
                     .pCommandBufferInfos = cbs.data(),
                     .signalSemaphoreInfoCount = static_cast<std::uint32_t>(signal_infos.size()),
                     .pSignalSemaphoreInfos = signal_infos.data()};
  // No fence: completion is tracked only through the timeline value.
  const VkResult result = vkQueueSubmit2(core->queue, 1, &info, VK_NULL_HANDLE);
  InFlight flight{.serial = serial, .pools = {}, .keep = {}};
  for (Recording& r : all) {
    flight.pools.emplace_back(r.pool, r.cb);
    // Each buffer, whether used directly or through a bind group, records this serial as its last
    // use.
    for (auto& b : r.buffers) b->last_serial = serial;
    for (auto& g : r.groups) {
      for (std::size_t i = 0; i < g->buffer_count(); ++i) g->buffer(i)->last_serial = serial;
    }
    // The lists keep every referenced object alive until retire sees this serial done.
    flight.keep.push_back(std::move(static_cast<RecordingLists&>(r)));
  }
  // On failure the kept lists go with `flight` when this returns, and `waits` stays for the next
  // submission.
  if (result != VK_SUCCESS) {
    // Nothing was submitted, so no command buffer is pending.
    for (const auto& [pool, cb] : flight.pools) core->command_pools->recycle(pool, cb);
    if (result == VK_ERROR_DEVICE_LOST) {
      // Once lost, every later submit is refused at the top.
      lost = true;
      report(ErrorKind::DeviceLost, "vkQueueSubmit2 reported the device lost");
    } else {
      report(result == VK_ERROR_OUT_OF_DEVICE_MEMORY || result == VK_ERROR_OUT_OF_HOST_MEMORY
                 ? ErrorKind::OutOfMemory
                 : ErrorKind::Internal,
             fmt::format("vkQueueSubmit2 failed with {}", vk_result_name(result)));
    }
    return 0;
  }
  // submitted moves only on success, and the allocator learns the new serial.
  submitted = serial;
  core->allocator->set_submitted(serial);
  // The waited semaphores are now in use until this serial completes, after which take_semaphore
  // may hand them out again.
  for (VkSemaphore s : waits) retire_semaphore(serial, s);
  waits.clear();
  in_flight.push_back(std::move(flight));
  return serial;
}

// Makes a staging buffer exactly as large as the data and filled with it.
std::shared_ptr<BufferImpl> DeviceImpl::staging(std::span<const std::byte> data) {
  return staging(data.size(), data);
}

// Creates a host-visible, coherent buffer of at least 4 bytes (a size of 0 gives 4) usable as a
// copy source, and copies `data` in if any is given. It returns null if creation, allocation or
// binding fails. The partly built buffer then goes with its last reference.
std::shared_ptr<BufferImpl> DeviceImpl::staging(std::uint64_t size,
                                                std::span<const std::byte> data) {
  auto b = make_lined<BufferImpl>();
  b->core = core;
  b->device = weak_from_this();
  b->size = std::max<std::uint64_t>(size, 4);
  b->usage = BufferUsage::MapWrite | BufferUsage::CopySrc;
  VkBufferCreateInfo info{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                          .size = b->size,
                          .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                          .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
  if (vkCreateBuffer(core->device, &info, nullptr, &b->buffer) != VK_SUCCESS) return nullptr;
  MemoryRequest request{.wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                  VK_MEMORY_PROPERTY_HOST_COHERENT_BIT};
  buffer_requirements(*core, b->buffer, request);
  auto memory = core->allocator->allocate(request);
  if (!memory) return nullptr;
  b->memory = *memory;
  if (vkBindBufferMemory(core->device, b->buffer, b->memory.memory, b->memory.offset) !=
      VK_SUCCESS) {
    return nullptr;
  }
  // The allocation's host pointer is where callers write, since the memory is host-visible.
  b->host = b->memory.host;
  if (!data.empty()) std::memcpy(b->host, data.data(), data.size());
  b->valid = true;
  return b;
}

// Releases spent upload chunks that are idle: nothing staged in them, their last reader done, and
// no use for kEmptyBlockSubmissions submissions. Example: a chunk last read by serial 10 has
// waited 4 submissions once submitted reaches 14. The current chunk is dropped when idle, or
// rewound when only done.
void DeviceImpl::trim_uploads(std::uint64_t done) {
  const auto idle = [&](const UploadChunk& c) {
    return c.staged == 0 && c.serial <= done &&
           submitted - c.serial >= MemoryAllocator::kEmptyBlockSubmissions;
  };
  // Dropping a chunk here drops its staging buffer with it.
  std::erase_if(spent_chunks, idle);
  if (upload_chunk && upload_chunk->staged > 0) {
    // Its caller is still filling a slice of it.
  } else if (upload_chunk && idle(*upload_chunk)) {
    upload_chunk.reset();
  } else if (upload_chunk && upload_chunk->serial <= done) {
    // Nothing still to run reads the chunk: it starts over, so the next frame's uploads
    // write memory still in the cache rather than the next cold stretch of the chunk.
    upload_chunk->used = 0;
  }
}

namespace {

// Offsets stay multiples of 16, the largest texel block, as buffer-to-image copies need.
constexpr std::uint64_t align_upload(std::uint64_t offset) { return (offset + 15) / 16 * 16; }

}  // namespace

// Finds room for `size` upload bytes. Requests over a quarter of a chunk get their own staging
// buffer, with in_chunk false. Smaller ones take the next aligned stretch of the current chunk. A
// full chunk is retired to spent_chunks, and a new current one comes from a finished spent chunk
// or a fresh allocation. Failure returns an empty Reserved whose slice buffer is null.
DeviceImpl::Reserved DeviceImpl::reserve_upload(std::uint64_t size) {
  // Keeping shared slices to a quarter of the chunk means a chunk always holds at least four of
  // the largest ones.
  if (size > kUploadChunkBytes / 4) {
    auto own = staging(size, {});
    if (!own) return {};
    return {{own->buffer, 0, own->host}, own, false};
  }
  // A slice never spans two chunks. A request that does not fit retires the current chunk even if
  // much of it is free.
  if (upload_chunk && upload_chunk->used + size > kUploadChunkBytes) {
    spent_chunks.push_back(std::move(*upload_chunk));
    upload_chunk.reset();
  }
  if (!upload_chunk) {
    const std::uint64_t done = completed();
    // A spent chunk can be reused only when no slice of it is staged and its last reader has
    // finished.
    auto reusable =
        std::find_if(spent_chunks.begin(), spent_chunks.end(),
                     [&](const UploadChunk& c) { return c.staged == 0 && c.serial <= done; });
    if (reusable != spent_chunks.end()) {
      upload_chunk = std::move(*reusable);
      spent_chunks.erase(reusable);
      upload_chunk->used = 0;
    } else {
      // Each slice is written before it is read: the chunk's memory needs no first copy.
      auto buffer = staging(kUploadChunkBytes, {});
      if (!buffer) return {};
      upload_chunk = UploadChunk{std::move(buffer), 0, 0};
    }
  }
  UploadChunk& c = *upload_chunk;
  const Slice slice{c.buffer->buffer, c.used, c.buffer->host + c.used};
  // The next slice starts at a 16-byte boundary. With used at 0 and size 20, used becomes 32.
  c.used = align_upload(c.used + size);
  c.serial = submitted + 1;  // read by the next submission
  return {slice, c.buffer, true};
}

// Copies data into freshly reserved upload memory and returns where it lies. It returns an empty
// slice if no memory could be had.
DeviceImpl::Slice DeviceImpl::upload(std::span<const std::byte> data) {
  const Reserved r = reserve_upload(data.size());
  if (!r.slice.buffer) return {};
  std::memcpy(r.slice.host, data.data(), data.size());
  // A dedicated buffer is tracked by no chunk, so it is handed to the pending recording instead.
  if (!r.in_chunk) pending.use(r.memory);
  return r.slice;
}

// Like reserve_upload, but a chunk slice is counted as staged. trim_uploads and chunk reuse then
// leave the chunk alone until unstage.
DeviceImpl::Reserved DeviceImpl::stage(std::uint64_t size) {
  Reserved r = reserve_upload(size);
  if (r.in_chunk) ++upload_chunk->staged;
  return r;
}

// Finds the chunk, current or spent, whose buffer is `memory`. It returns null for a dedicated
// staging buffer.
DeviceImpl::UploadChunk* DeviceImpl::chunk_of(const BufferImpl* memory) {
  if (upload_chunk && upload_chunk->buffer.get() == memory) return &*upload_chunk;
  for (UploadChunk& c : spent_chunks) {
    if (c.buffer.get() == memory) return &c;
  }
  return nullptr;
}

// Ends a staged slice. It uncounts it, marks the chunk read by the next submission if anything was
// written, and gives back the unwritten tail when the slice is still the last one in the current
// chunk. Example: a slice at 64 with capacity 100 left used at 176. Writing 20 bytes rewinds used
// to 96. A later reservation changes used, and then nothing is given back.
void DeviceImpl::unstage(const std::shared_ptr<BufferImpl>& memory, const Slice& slice,
                         std::uint64_t capacity, std::uint64_t written) {
  UploadChunk* c = chunk_of(memory.get());
  if (c == nullptr) {
    // A dedicated buffer with nothing written is just dropped with the caller's reference.
    if (written > 0) pending.use(memory);
    return;
  }
  --c->staged;
  if (written > 0) c->serial = submitted + 1;
  if (c == &*upload_chunk && c->used == align_upload(slice.offset + capacity))
    c->used = align_upload(slice.offset + written);
}

}  // namespace detail

using namespace detail;

// ---- Instance

qm::Result<Instance> Instance::create(const InstanceDescriptor& descriptor) {
  // The instance is created with every surface extension on offer, validation only on request, and
  // debug utils only alongside validation. A failure returns an error and no Instance.
  auto impl = std::make_shared<InstanceImpl>();
  // Stored for probe, which removes these features from every adapter.
  impl->hidden = descriptor.hidden_features;

  std::uint32_t ext_count = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &ext_count, nullptr);
  std::vector<VkExtensionProperties> available(ext_count);
  vkEnumerateInstanceExtensionProperties(nullptr, &ext_count, available.data());

  // Every window-system surface the loader offers, so that any SDL window can get a surface.
  std::vector<const char*> extensions;
  // Only extensions the loader lists are enabled, so a missing window system does not fail
  // instance creation.
  for (const char* name : {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_xcb_surface",
                           "VK_KHR_wayland_surface", "VK_KHR_win32_surface"}) {
    if (has_extension(available, name)) extensions.push_back(name);
  }
  std::vector<const char*> layers;
  if (descriptor.validation) {
    std::uint32_t layer_count = 0;
    vkEnumerateInstanceLayerProperties(&layer_count, nullptr);
    std::vector<VkLayerProperties> all_layers(layer_count);
    vkEnumerateInstanceLayerProperties(&layer_count, all_layers.data());
    const bool has_layer =
        std::any_of(all_layers.begin(), all_layers.end(), [](const VkLayerProperties& l) {
          return std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0;
        });
    // Validation that is asked for but not installed is an error, not a silent run without checks.
    if (!has_layer) {
      return qm::fail("creating the GPU instance: the Khronos validation layer is not installed");
    }
    layers.push_back("VK_LAYER_KHRONOS_validation");
    impl->validation = true;
  }
  // Debug utils are enabled only together with validation. Object names and the message counter
  // therefore exist only then.
  if (has_extension(available, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) && descriptor.validation) {
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    impl->debug_utils = true;
  }

  VkApplicationInfo app{.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                        .pApplicationName = "Cindral Space",
                        .applicationVersion = 1,
                        .pEngineName = "qm",
                        .engineVersion = 1,
                        .apiVersion = VK_API_VERSION_1_3};
  // The same create info is chained into instance creation, so messages raised during
  // vkCreateInstance are reported too. It is also used below for the lasting messenger.
  VkDebugUtilsMessengerCreateInfoEXT messenger_info{
      .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT,
      .messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
      .messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT,
      .pfnUserCallback = on_validation_message,
      .pUserData = impl.get()};
  VkInstanceCreateInfo info{.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                            .pNext = impl->debug_utils ? &messenger_info : nullptr,
                            .pApplicationInfo = &app,
                            .enabledLayerCount = static_cast<std::uint32_t>(layers.size()),
                            .ppEnabledLayerNames = layers.data(),
                            .enabledExtensionCount = static_cast<std::uint32_t>(extensions.size()),
                            .ppEnabledExtensionNames = extensions.data()};
  const VkResult result = vkCreateInstance(&info, nullptr, &impl->instance);
  if (result != VK_SUCCESS) {
    // Clearing the handle keeps ~InstanceImpl from destroying an instance that was never made.
    impl->instance = VK_NULL_HANDLE;
    return qm::fail(fmt::format("creating the GPU instance: vkCreateInstance failed with {}",
                                vk_result_name(result)));
  }
  if (impl->debug_utils) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(impl->instance, "vkCreateDebugUtilsMessengerEXT"));
    // If the create function is missing, the messenger stays null and the destructor skips it.
    if (create) create(impl->instance, &messenger_info, nullptr, &impl->messenger);
    // May be null. DeviceCore::name checks for that before every use.
    impl->set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetInstanceProcAddr(impl->instance, "vkSetDebugUtilsObjectNameEXT"));
  }
  QM_DEBUG(kHal, "instance created", {"validation", descriptor.validation},
           {"hidden_features", descriptor.hidden_features.to_string()});
  return Instance(std::move(impl));
}

// Probes every physical device the instance lists and keeps only those that meet the hard
// requirements, in the order the driver reports them.
std::vector<Adapter> Instance::enumerate_adapters() const {
  std::uint32_t count = 0;
  vkEnumeratePhysicalDevices(impl_->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(impl_->instance, &count, devices.data());
  std::vector<Adapter> out;
  for (VkPhysicalDevice d : devices) {
    if (auto a = probe(impl_, d)) out.emplace_back(std::move(a));
  }
  return out;
}

// Drops adapters that cannot present to the given surface (no formats reported), keeps only CPU
// adapters when a fallback is forced, then takes the best rank. Example: with LowPower, an
// integrated GPU ranks 0 and a discrete one 1, so the integrated one is chosen.
qm::Result<Adapter> Instance::request_adapter(const RequestAdapterOptions& options) const {
  std::vector<Adapter> adapters = enumerate_adapters();
  // The surface filter applies only when a surface is given and that surface is itself set.
  if (options.compatible_surface && *options.compatible_surface) {
    std::erase_if(adapters, [&](const Adapter& a) {
      return options.compatible_surface->capabilities(a).formats.empty();
    });
  }
  if (options.force_fallback_adapter) {
    std::erase_if(adapters, [](const Adapter& a) { return a.info().type != AdapterType::Cpu; });
  }
  if (adapters.empty()) {
    return qm::fail(
        "requesting a GPU adapter: no Vulkan 1.3 device with dynamic rendering, "
        "synchronization2 and timeline semaphores fits the request");
  }
  auto rank = [&](const Adapter& a) {
    const AdapterType t = a.info().type;
    const bool low = options.power_preference == PowerPreference::LowPower;
    switch (t) {
      case AdapterType::DiscreteGpu: return low ? 1 : 0;
      case AdapterType::IntegratedGpu: return low ? 0 : 1;
      case AdapterType::VirtualGpu: return 2;
      case AdapterType::Other: return 3;
      case AdapterType::Cpu: return 4;  // a software device only when it is all there is
    }
    return 5;
  };
  // A stable sort, so adapters of equal rank keep enumeration order and the first-listed one wins.
  std::stable_sort(adapters.begin(), adapters.end(),
                   [&](const Adapter& a, const Adapter& b) { return rank(a) < rank(b); });
  return adapters.front();
}

// Counts warnings and errors the validation callback has seen since the instance was created.
std::uint64_t Instance::validation_message_count() const { return impl_->messages.load(); }

// ---- Adapter

const AdapterInfo& Adapter::info() const { return impl_->info; }
Features Adapter::features() const { return impl_->features; }
const Limits& Adapter::limits() const { return impl_->limits; }

// Checks the required features and limits against the adapter, then creates one queue and enables
// exactly the extensions and features used below. It then builds the core's allocators and the
// DeviceImpl with its timeline semaphore. Any failure returns an error and no Device.
qm::Result<Device> Adapter::request_device(const DeviceDescriptor& descriptor) const {
  const AdapterImpl& a = *impl_;
  // The adapter's features already lack the hidden ones, so requiring a hidden feature fails here.
  const Features missing = descriptor.required_features.without(a.features);
  if (!missing.empty()) {
    return qm::fail(fmt::format("requesting a GPU device from {}: features not supported: {}",
                                a.info.name, missing.to_string()));
  }
  // Reports the first requested limit that is above the adapter's.
  if (auto over = descriptor.required_limits.first_exceeding(a.limits)) {
    return qm::fail(fmt::format("requesting a GPU device from {}: limit not supported: {}",
                                a.info.name, *over));
  }

  // One queue from the probed family, at full priority.
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                     .queueFamilyIndex = a.queue_family,
                                     .queueCount = 1,
                                     .pQueuePriorities = &priority};
  std::vector<const char*> extensions;
  if (a.swapchain) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  // The mutable-format extension is enabled only together with swapchain support.
  if (a.swapchain && a.mutable_format) {
    extensions.push_back(VK_KHR_SWAPCHAIN_MUTABLE_FORMAT_EXTENSION_NAME);
  }
  if (a.robustness2) extensions.push_back(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);

  // The descriptor-indexing bits are enabled only when binding arrays are required, even if the
  // adapter offers them.
  const bool arrays = descriptor.required_features.contains(Feature::BindingArrays);
  // Range checks in the layer come first; robust access is the second line, since on a
  // software device an out-of-range access touches host memory.
  VkPhysicalDeviceRobustness2FeaturesEXT robust2{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT,
      .robustBufferAccess2 = a.robustness2};
  // synchronization2 and dynamic rendering are always on, since probe rejected devices without
  // them.
  VkPhysicalDeviceVulkan13Features v13{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
      .pNext = a.robustness2 ? &robust2 : nullptr,
      .robustImageAccess = a.robust_image_access,
      .shaderDemoteToHelperInvocation = a.demote_to_helper,
      .synchronization2 = VK_TRUE,
      .shaderZeroInitializeWorkgroupMemory = a.zero_workgroup_memory,
      .dynamicRendering = VK_TRUE,
      .maintenance4 = a.maintenance4};
  VkPhysicalDeviceVulkan12Features v12{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
      .pNext = &v13,
      .drawIndirectCount = descriptor.required_features.contains(Feature::IndirectCount),
      .descriptorIndexing = arrays,
      .shaderSampledImageArrayNonUniformIndexing = arrays,
      .descriptorBindingSampledImageUpdateAfterBind = arrays,
      .descriptorBindingPartiallyBound = arrays,
      .runtimeDescriptorArray = arrays,
      .hostQueryReset = VK_TRUE,
      .timelineSemaphore = VK_TRUE};
  VkPhysicalDeviceFeatures2 f2{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                               .pNext = &v12};
  // Always on, since probe rejected devices without it.
  f2.features.robustBufferAccess = VK_TRUE;
  f2.features.multiDrawIndirect = a.multi_draw_indirect;
  f2.features.drawIndirectFirstInstance = a.draw_indirect_first_instance;
  f2.features.textureCompressionBC = a.bc;
  f2.features.samplerAnisotropy = a.sampler_anisotropy;
  f2.features.independentBlend = a.independent_blend;
  // WGSL's per-sample interpolation and sample_index run shaders per sample.
  f2.features.sampleRateShading = a.sample_rate_shading;
  // rg32float/rg32sint/rg32uint storage textures, and storage writes from fragment shaders.
  f2.features.shaderStorageImageExtendedFormats = a.storage_image_extended_formats;
  f2.features.fragmentStoresAndAtomics = a.fragment_stores_and_atomics;
  VkDeviceCreateInfo info{.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                          .pNext = &f2,
                          .queueCreateInfoCount = 1,
                          .pQueueCreateInfos = &queue_info,
                          .enabledExtensionCount = static_cast<std::uint32_t>(extensions.size()),
                          .ppEnabledExtensionNames = extensions.data()};

  auto core = std::make_shared<DeviceCore>();
  core->instance = a.instance;
  core->physical = a.physical;
  core->queue_family = a.queue_family;
  // If creation fails, the handle is cleared and DeviceCore's destructor skips the idle wait and
  // teardown.
  const VkResult result = vkCreateDevice(a.physical, &info, nullptr, &core->device);
  if (result != VK_SUCCESS) {
    core->device = VK_NULL_HANDLE;
    return qm::fail(fmt::format("requesting a GPU device from {}: vkCreateDevice failed with {}",
                                a.info.name, vk_result_name(result)));
  }
  // Queue index 0, the only one requested.
  vkGetDeviceQueue(core->device, a.queue_family, 0, &core->queue);
  VkPhysicalDeviceMemoryProperties memory;
  vkGetPhysicalDeviceMemoryProperties(a.physical, &memory);
  const VkPhysicalDeviceLimits& hw = a.properties.limits;
  // Starts from the hardware's allocation cap and lowers it when the descriptor asks for less,
  // where 0 means no extra cap. Example: hardware 4096 and descriptor 100 give 100, and descriptor
  // 0 gives 4096.
  std::uint32_t max_allocations = hw.maxMemoryAllocationCount;
  if (descriptor.max_memory_allocations != 0) {
    max_allocations = std::min(max_allocations, descriptor.max_memory_allocations);
  }
  // All three are created after the device and released in DeviceCore's destructor before it.
  core->allocator = std::make_unique<MemoryAllocator>(
      core->device, memory, hw.bufferImageGranularity, hw.nonCoherentAtomSize, max_allocations);
  core->descriptors = std::make_unique<DescriptorAllocator>(core->device);
  core->command_pools = std::make_unique<CommandPools>(core->device, a.queue_family);

  auto device = std::make_shared<DeviceImpl>();
  device->adapter = impl_;
  device->core = core;
  device->label = descriptor.label;
  device->features = descriptor.required_features;
  // The device gets the adapter's limits: asking for less never makes a call fail that the
  // hardware can do, and the renderer reads the real values.
  device->limits = a.limits;
  VkSemaphoreTypeCreateInfo type_info{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
                                      .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE,
                                      .initialValue = 0};
  VkSemaphoreCreateInfo sem_info{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO,
                                 .pNext = &type_info};
  // The timeline starts at 0, so serial 0 means nothing submitted and real serials begin at 1.
  if (vkCreateSemaphore(core->device, &sem_info, nullptr, &device->timeline) != VK_SUCCESS) {
    return qm::fail("requesting a GPU device: creating the timeline semaphore failed");
  }
  VkFormatProperties depth_props;
  vkGetPhysicalDeviceFormatProperties(a.physical, VK_FORMAT_D32_SFLOAT, &depth_props);
  // Set when D32 depth can be linearly filtered in optimal tiling.
  device->depth_linear_filter =
      (depth_props.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
  QM_INFO(kCore, "device created", {"adapter", a.info.name},
          {"features", device->features.to_string()});
  return Device(std::move(device));
}

// ---- Device

Features Device::features() const { return impl_->features; }
const Limits& Device::limits() const { return impl_->limits; }
Queue Device::queue() const { return Queue(impl_); }

// With Wait, blocks until the latest submission finishes; without submissions it does not block.
// It then retires finished work, settles due maps and done callbacks, and trims upload and
// allocator memory. It returns whether nothing is left in flight.
bool Device::poll(PollType type) {
  DeviceImpl& d = *impl_;
  if (type == PollType::Wait && d.submitted > 0) {
    VkSemaphoreWaitInfo wait{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
                             .semaphoreCount = 1,
                             .pSemaphores = &d.timeline,
                             .pValues = &d.submitted};
    // No timeout. Only device loss is acted on; other results fall through to the non-blocking
    // pass.
    const VkResult r = vkWaitSemaphores(d.core->device, &wait, UINT64_MAX);
    if (r == VK_ERROR_DEVICE_LOST) {
      d.lost = true;
      d.report(ErrorKind::DeviceLost, "waiting for the device: device lost");
    }
  }
  const std::uint64_t done = d.completed();
  d.retire(done);

  std::vector<DeviceImpl::PendingMap> ready;
  // Due maps are moved out before their callbacks run, so a callback that starts a new map adds to
  // d.maps without upsetting this loop.
  for (auto it = d.maps.begin(); it != d.maps.end();) {
    if (it->serial <= done) {
      ready.push_back(std::move(*it));
      it = d.maps.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& m : ready) {
    if (m.status == MapStatus::Success) {
      // A buffer that is no longer pending (unmapped or destroyed meanwhile) gets Aborted instead
      // of Success.
      if (m.buffer->map_state != MapState::Pending) {
        m.status = MapStatus::Aborted;
      } else {
        m.buffer->map_state = MapState::Mapped;
        // Invalidation makes the device's writes visible to the host when the memory is not
        // coherent.
        d.core->allocator->invalidate(m.buffer->memory, 0, m.buffer->size);
      }
    }
    if (m.callback) m.callback(m.status);
  }

  // Same pattern: callbacks run after removal, so they may register new ones.
  std::vector<std::function<void()>> done_now;
  for (auto it = d.done_callbacks.begin(); it != d.done_callbacks.end();) {
    if (it->first <= done) {
      done_now.push_back(std::move(it->second));
      it = d.done_callbacks.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& f : done_now) f();
  // Runs after retire, so chunks read by work that just finished can be trimmed or rewound.
  d.trim_uploads(done);
  d.core->allocator->trim(false);
  return d.in_flight.empty();
}

// A snapshot of allocator, pool and build counters. The binding counter is read with a relaxed
// load.
DeviceStatistics Device::statistics() const {
  const DeviceCore& core = *impl_->core;
  const MemoryStatistics memory = core.allocator->statistics();
  return {.memory_blocks = memory.allocations,
          .memory_block_bytes = memory.allocated_bytes,
          .memory_used_bytes = memory.used_bytes,
          .descriptor_pools = core.descriptors->pools(),
          .command_pools = core.command_pools->live(),
          .pipeline_builds = impl_->pipeline_builds,
          .state_bindings = core.state_bindings.load(std::memory_order_relaxed)};
}

// The new scope is the innermost, and report searches scopes from the back.
void Device::push_error_scope(ErrorFilter filter) {
  std::lock_guard guard(impl_->error_mutex);
  impl_->scopes.emplace_back(filter, std::nullopt);
}

// Returns the error the innermost scope caught, if any. Popping with no scope open is itself
// reported as a validation error and returns nothing.
std::optional<GpuError> Device::pop_error_scope() {
  {
    std::lock_guard guard(impl_->error_mutex);
    if (!impl_->scopes.empty()) {
      std::optional<GpuError> error = std::move(impl_->scopes.back().second);
      impl_->scopes.pop_back();
      return error;
    }
  }
  // Reported after the lock's block ends, so error_mutex is not held while the error is routed.
  impl_->validation("pop_error_scope called with no error scope open");
  return std::nullopt;
}

// report copies the handler under the same lock, so a replacement takes effect for the next error.
void Device::set_uncaptured_error_handler(ErrorHandler handler) {
  std::lock_guard guard(impl_->error_mutex);
  impl_->handler = std::move(handler);
}

// Lists the sample counts, out of 1 and 4 only, that the format supports as a 2D optimal-tiling
// attachment. Undefined and compressed formats, or a failed query, give an empty list.
std::vector<std::uint32_t> Device::supported_sample_counts(TextureFormat format) const {
  std::vector<std::uint32_t> out;
  if (format == TextureFormat::Undefined || format_info(format).compressed) return out;
  VkImageFormatProperties props{};
  const VkImageUsageFlags usage = format_info(format).depth
                                      ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                      : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (vkGetPhysicalDeviceImageFormatProperties(impl_->core->physical, to_vk(format),
                                               VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, usage, 0,
                                               &props) != VK_SUCCESS) {
    return out;
  }
  // Vulkan's sample-count bits equal their counts. Support for 1, 2, 4 and 8 therefore yields {1,
  // 4}.
  for (std::uint32_t n : {1u, 4u}) {
    if (props.sampleCounts & n) out.push_back(n);
  }
  return out;
}

// ---- Queue

float Queue::timestamp_period_ns() const { return impl_->adapter->timestamp_period; }

// Tied to the latest serial submitted so far, the callback runs in a later poll once that serial
// is done. With nothing submitted yet, the serial is 0 and it runs at the next poll.
void Queue::on_submitted_work_done(std::function<void()> callback) {
  impl_->done_callbacks.emplace_back(impl_->submitted, std::move(callback));
}

// Validates every command buffer before any is touched. A null, invalid or already-submitted
// buffer, or one using a destroyed, mapped or pending-map resource, rejects the whole call. Only
// when all pass are the recordings moved out, marked submitted and handed to DeviceImpl::submit.
void Queue::submit(std::span<const CommandBuffer> command_buffers) {
  DeviceImpl& d = *impl_;
  std::vector<Recording> recordings;
  for (const CommandBuffer& cb : command_buffers) {
    if (!cb) {
      d.validation("submit: a command buffer is null");
      return;
    }
    CommandBufferImpl& c = *cb.impl();
    if (!c.valid) {
      d.validation(fmt::format("submit: {} is invalid", name_of("command buffer", c.label)));
      return;
    }
    if (c.submitted) {
      d.validation(
          fmt::format("submit: {} was already submitted", name_of("command buffer", c.label)));
      return;
    }
    // Buffers and textures are checked here rather than where commands use them: one may be
    // destroyed, mapped or unmapped between its use and the submission.
    const auto buffer_fault = [&](const BufferImpl& b) {
      if (b.destroyed) {
        d.validation(fmt::format("submit: {} uses {}, which is destroyed",
                                 name_of("command buffer", c.label), name_of("buffer", b.label)));
        return true;
      }
      if (b.map_state != MapState::Unmapped) {
        d.validation(fmt::format("submit: {} uses {}, which is mapped or pending a map",
                                 name_of("command buffer", c.label), name_of("buffer", b.label)));
        return true;
      }
      return false;
    };
    const auto texture_fault = [&](const TextureImpl& t) {
      if (!t.destroyed) return false;
      d.validation(fmt::format("submit: {} uses {}, which is destroyed",
                               name_of("command buffer", c.label), name_of("texture", t.label)));
      return true;
    };
    // Buffers come from both direct use and bind groups, and textures from both direct use and the
    // groups' views.
    for (const auto& b : c.rec.buffers) {
      if (buffer_fault(*b)) return;
    }
    for (const auto& g : c.rec.groups) {
      for (std::size_t i = 0; i < g->buffer_count(); ++i) {
        if (buffer_fault(*g->buffer(i))) return;
      }
      for (std::size_t i = 0; i < g->view_count(); ++i) {
        if (texture_fault(*g->view(i)->texture)) return;
      }
    }
    for (const auto& t : c.rec.textures) {
      if (texture_fault(*t)) return;
    }
  }
  // Reached only when every buffer passed, so a rejection leaves all of them unsubmitted and their
  // recordings intact.
  for (const CommandBuffer& cb : command_buffers) {
    cb.impl()->submitted = true;
    recordings.push_back(std::move(cb.impl()->rec));
    // The moved-from recording is reset, so the command buffer holds no stale handles or lists.
    cb.impl()->rec = {};
  }
  d.submit(std::move(recordings));
}

namespace {

// Whether a queue write of `size` bytes to `buffer` at `offset` may go ahead; reports why not.
bool check_write(DeviceImpl& d, std::string_view call, const Buffer& buffer, std::uint64_t offset,
                 std::uint64_t size) {
  // Rejects a null or invalid buffer before anything reads its fields.
  if (!buffer || !buffer.impl()->valid) {
    d.validation(fmt::format("{}: the buffer is invalid", call));
    return false;
  }
  BufferImpl& b = *buffer.impl();
  // Named only for a message: a frame makes hundreds of writes, and formatting the name of each
  // cost a fifth of a small write.
  const auto refuse = [&](std::string_view why) {
    d.validation(fmt::format("{}: {}", call, why));
    return false;
  };
  const auto what = [&] { return name_of("buffer", b.label); };
  // The remaining checks run in order, and each reports only the first problem found.
  if (b.destroyed) return refuse(fmt::format("{} is destroyed", what()));
  if (!b.usage.contains(BufferUsage::CopyDst))
    return refuse(fmt::format("{} lacks the copy-dst usage", what()));
  // Both offset and size must be 4-byte multiples. An offset of 6 or a size of 10 is refused.
  if (offset % 4 != 0 || size % 4 != 0) {
    return refuse(fmt::format("offset {} and size {} must be multiples of 4", offset, size));
  }
  // Comparing against size minus offset avoids offset + size wrapping for huge values. Example:
  // size 256, offset 240 and a 32-byte write gives 32 > 16, which is refused.
  if (offset > b.size || size > b.size - offset) {
    return refuse(fmt::format("bytes {}..{} lie outside {} of {} bytes", offset, offset + size,
                              what(), b.size));
  }
  // Pending maps count as mapped.
  if (b.map_state != MapState::Unmapped) return refuse(fmt::format("{} is mapped", what()));
  return true;
}

}  // namespace

void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset,
                         std::span<const std::byte> data) {
  DeviceImpl& d = *impl_;
  // An empty write still gets the checks, so an invalid buffer is reported, but nothing is queued.
  if (!check_write(d, "write_buffer", buffer, offset, data.size()) || data.empty()) return;
  d.queue_write(buffer.impl(), offset, data);
}

// Reserves host memory the caller fills before handing it to write_staged. A size of 0, or no
// memory (after reporting), returns an empty StagedWrite tied to no device.
StagedWrite Queue::stage_write(std::uint64_t size) {
  DeviceImpl& d = *impl_;
  StagedWrite staged;
  if (size == 0) return staged;
  DeviceImpl::Reserved r = d.stage(size);
  if (!r.slice.buffer) {
    d.report(ErrorKind::OutOfMemory, "stage_write: no memory for the upload");
    return staged;
  }
  staged.device_ = impl_;
  staged.memory_ = std::move(r.memory);
  staged.offset_ = r.slice.offset;
  staged.host_ = r.slice.host;
  staged.size_ = size;
  return staged;
}

// Queues a write from bytes already placed in staged memory, with no second copy. `staged` is
// moved into a local, so every return path releases it: early ones through its destructor with
// nothing written, the last one with `size` written.
void Queue::write_staged(StagedWrite&& staged, const Buffer& buffer, std::uint64_t offset,
                         std::uint64_t size) {
  DeviceImpl& d = *impl_;
  StagedWrite spent = std::move(staged);
  // An empty StagedWrite has size_ 0, so any nonzero size is refused here.
  if (size > spent.size_) {
    return d.validation(
        fmt::format("write_staged: {} bytes of a staged write of {}", size, spent.size_));
  }
  if (spent.device_ && spent.device_ != impl_)
    return d.validation("write_staged: the staged write belongs to another device");
  if (!check_write(d, "write_staged", buffer, offset, size) || size == 0) return;
  const DeviceImpl::Slice slice{spent.memory_->buffer, spent.offset_, spent.host_};
  // Passing the slice makes queue_write use the caller's bytes where they already are.
  d.queue_write(buffer.impl(), offset, spent.bytes().first(size), &slice);
  // Reports how much was written, so the chunk can take back the unwritten tail.
  spent.release(size);
}

// ---- StagedWrite

StagedWrite::StagedWrite(StagedWrite&& other) noexcept
    : device_(std::move(other.device_)),
      memory_(std::move(other.memory_)),
      offset_(other.offset_),
      host_(std::exchange(other.host_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// Releases this object's own slice before taking over the other's, so that slice is not leaked.
// The moved-from object holds nothing.
StagedWrite& StagedWrite::operator=(StagedWrite&& other) noexcept {
  if (this != &other) {
    release(0);
    device_ = std::move(other.device_);
    memory_ = std::move(other.memory_);
    offset_ = other.offset_;
    host_ = std::exchange(other.host_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// A slice that was never written goes back unwritten.
StagedWrite::~StagedWrite() { release(0); }

// Hands the slice back to its device once, then clears every field, so a second release or a later
// destructor does nothing.
void StagedWrite::release(std::uint64_t written) {
  if (device_) {
    device_->unstage(memory_, {memory_->buffer, offset_, host_}, size_, written);
  }
  device_.reset();
  memory_.reset();
  host_ = nullptr;
  size_ = 0;
}

}  // namespace qm_gpu
