// Window surfaces: made from an SDL window on the main thread, then driven with Vulkan calls
// only, so the render thread never calls SDL.

#include <algorithm>

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/gpu/vk/internal.hpp"
#include "platform/gpu/vk/x11_surface.hpp"

namespace qm_gpu {
namespace detail {

struct SurfaceImpl {
  std::shared_ptr<InstanceImpl> instance;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  X11Connection x11;  // the surface's own connection, outliving it

  std::shared_ptr<DeviceImpl> device;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  std::vector<VkImage> images;
  std::vector<VkSemaphore> present_semaphores;  // one per image: signalled for its present
  SurfaceConfiguration config;
  VkExtent2D extent{};
  std::optional<std::uint32_t> acquired;
  std::shared_ptr<TextureImpl> current;
  bool out_of_date = false;

  void drop_swapchain() {
    if (!device) return;
    VkDevice dev = device->core->device;
    // Work in flight may still draw into the old images.
    vkQueueWaitIdle(device->core->queue);
    Device(device).poll(PollType::Poll);
    for (VkSemaphore s : present_semaphores) vkDestroySemaphore(dev, s, nullptr);
    present_semaphores.clear();
    if (swapchain) vkDestroySwapchainKHR(dev, swapchain, nullptr);
    swapchain = VK_NULL_HANDLE;
    images.clear();
    if (current) current->destroyed = true;
    current = nullptr;
    acquired.reset();
  }

  ~SurfaceImpl() {
    drop_swapchain();
    device = nullptr;
    if (surface) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
  }
};

namespace {

PresentMode present_mode_from_vk(VkPresentModeKHR m) {
  switch (m) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return PresentMode::Immediate;
    case VK_PRESENT_MODE_MAILBOX_KHR: return PresentMode::Mailbox;
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return PresentMode::FifoRelaxed;
    default: return PresentMode::Fifo;
  }
}

VkPresentModeKHR present_mode_to_vk(PresentMode m) {
  switch (m) {
    case PresentMode::Immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
    case PresentMode::Mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
    case PresentMode::FifoRelaxed: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    case PresentMode::Fifo: return VK_PRESENT_MODE_FIFO_KHR;
  }
  return VK_PRESENT_MODE_FIFO_KHR;
}

VkCompositeAlphaFlagBitsKHR alpha_to_vk(CompositeAlphaMode m) {
  switch (m) {
    case CompositeAlphaMode::Opaque: return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    case CompositeAlphaMode::PreMultiplied: return VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR;
    case CompositeAlphaMode::PostMultiplied: return VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR;
    case CompositeAlphaMode::Inherit: return VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  }
  return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

SurfaceCapabilities query(const SurfaceImpl& s, VkPhysicalDevice physical, std::uint32_t family,
                          VkSurfaceCapabilitiesKHR* caps_out = nullptr) {
  SurfaceCapabilities out;
  VkBool32 supported = VK_FALSE;
  vkGetPhysicalDeviceSurfaceSupportKHR(physical, family, s.surface, &supported);
  if (!supported) return out;
  VkSurfaceCapabilitiesKHR caps;
  if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, s.surface, &caps) != VK_SUCCESS)
    return out;
  if (caps_out) *caps_out = caps;
  std::uint32_t n = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical, s.surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical, s.surface, &n, formats.data());
  for (const auto& f : formats) {
    const TextureFormat tf = from_vk(f.format);
    if (tf != TextureFormat::Undefined && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR &&
        std::find(out.formats.begin(), out.formats.end(), tf) == out.formats.end()) {
      out.formats.push_back(tf);
    }
  }
  vkGetPhysicalDeviceSurfacePresentModesKHR(physical, s.surface, &n, nullptr);
  std::vector<VkPresentModeKHR> modes(n);
  vkGetPhysicalDeviceSurfacePresentModesKHR(physical, s.surface, &n, modes.data());
  for (VkPresentModeKHR m : modes) {
    if (m <= VK_PRESENT_MODE_FIFO_RELAXED_KHR) out.present_modes.push_back(present_mode_from_vk(m));
  }
  for (CompositeAlphaMode m : {CompositeAlphaMode::Opaque, CompositeAlphaMode::PreMultiplied,
                               CompositeAlphaMode::PostMultiplied, CompositeAlphaMode::Inherit}) {
    if (caps.supportedCompositeAlpha & alpha_to_vk(m)) out.alpha_modes.push_back(m);
  }
  TextureUsages usages = TextureUsage::RenderAttachment;
  if (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT)
    usages = usages | TextureUsage::CopySrc;
  if (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT)
    usages = usages | TextureUsage::CopyDst;
  if (caps.supportedUsageFlags & VK_IMAGE_USAGE_SAMPLED_BIT)
    usages = usages | TextureUsage::TextureBinding;
  out.usages = usages;
  out.max_frame_latency = caps.maxImageCount == 0 ? 3 : std::max(caps.maxImageCount, 2u) - 1;
  return out;
}

VkImageUsageFlags vk_swapchain_usage(TextureUsages u) {
  VkImageUsageFlags out = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (u.contains(TextureUsage::CopySrc)) out |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (u.contains(TextureUsage::CopyDst)) out |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (u.contains(TextureUsage::TextureBinding)) out |= VK_IMAGE_USAGE_SAMPLED_BIT;
  return out;
}

}  // namespace
}  // namespace detail

using namespace detail;

qm::Result<Surface> Instance::create_surface(WindowHandle window) const {
  auto* sdl_window = static_cast<SDL_Window*>(window.sdl_window);
  if (!sdl_window) return qm::fail("creating a window surface: the window is null");
  if (!(SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_VULKAN)) {
    return qm::fail("creating a window surface: the window was not created with SDL_WINDOW_VULKAN");
  }
  auto s = std::make_shared<SurfaceImpl>();
  s->instance = impl_;
  if (auto x11 = create_x11_surface(impl_->instance, sdl_window)) {
    s->surface = x11->surface;
    s->x11 = std::move(x11->connection);
    return Surface(std::move(s));
  }
  if (!SDL_Vulkan_CreateSurface(sdl_window, impl_->instance, &s->surface)) {
    s->surface = VK_NULL_HANDLE;
    return qm::fail(fmt::format("creating a window surface: {}", SDL_GetError()));
  }
  return Surface(std::move(s));
}

SurfaceCapabilities Surface::capabilities(const Adapter& adapter) const {
  return query(*impl_, adapter.impl()->physical, adapter.impl()->queue_family);
}

void Surface::configure(const Device& device, const SurfaceConfiguration& config) {
  SurfaceImpl& s = *impl_;
  DeviceImpl& d = *device.impl();
  if (s.device != device.impl()) s.drop_swapchain();
  s.device = device.impl();
  auto fail = [&](std::string message) {
    s.drop_swapchain();
    d.validation(fmt::format("configuring the surface: {}", message));
  };
  if (!d.adapter->swapchain) return fail("the device has no swapchain support");
  VkSurfaceCapabilitiesKHR caps{};
  const SurfaceCapabilities c = query(s, d.core->physical, d.core->queue_family, &caps);
  if (c.formats.empty()) return fail("the device cannot present to this surface");
  if (config.width == 0 || config.height == 0 || config.width > d.limits.max_texture_dimension_2d ||
      config.height > d.limits.max_texture_dimension_2d) {
    return fail(fmt::format("size {}x{} is empty or too large", config.width, config.height));
  }
  if (std::find(c.formats.begin(), c.formats.end(), config.format) == c.formats.end()) {
    return fail(fmt::format("format {} is not supported by the surface", to_string(config.format)));
  }
  if (std::find(c.present_modes.begin(), c.present_modes.end(), config.present_mode) ==
      c.present_modes.end()) {
    return fail(fmt::format("present mode {} is not supported by the surface",
                            to_string(config.present_mode)));
  }
  if (std::find(c.alpha_modes.begin(), c.alpha_modes.end(), config.alpha_mode) ==
      c.alpha_modes.end()) {
    return fail("the alpha mode is not supported by the surface");
  }
  if (!c.usages.contains(config.usage) || !config.usage.contains(TextureUsage::RenderAttachment)) {
    return fail("the usage is not supported by the surface (it must include render-attachment)");
  }
  std::vector<VkFormat> formats{to_vk(config.format)};
  for (TextureFormat vf : config.view_formats) {
    if (remove_srgb(vf) != remove_srgb(config.format)) {
      return fail(fmt::format("view format {} differs from {} in more than sRGB-ness",
                              to_string(vf), to_string(config.format)));
    }
    if (vf != config.format) formats.push_back(to_vk(vf));
  }
  const bool mutable_format = formats.size() > 1;
  if (mutable_format && !d.adapter->mutable_format) {
    return fail("other view formats need VK_KHR_swapchain_mutable_format, which the device lacks");
  }
  if (config.desired_maximum_frame_latency == 0) return fail("the frame latency is 0");

  s.drop_swapchain();
  // A size the window no longer has is still configured, at the window's size, so that no
  // invalid swapchain is made; acquiring then reports the surface as outdated.
  VkExtent2D extent{config.width, config.height};
  if (caps.currentExtent.width != 0xFFFFFFFFu) {
    extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height =
        std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
  }
  std::uint32_t images = std::max(config.desired_maximum_frame_latency + 1, caps.minImageCount);
  if (caps.maxImageCount != 0) images = std::min(images, caps.maxImageCount);
  VkImageFormatListCreateInfo list{.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO,
                                   .viewFormatCount = static_cast<std::uint32_t>(formats.size()),
                                   .pViewFormats = formats.data()};
  VkSwapchainCreateInfoKHR info{
      .sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR,
      .pNext = mutable_format ? &list : nullptr,
      .flags = mutable_format
                   ? VkSwapchainCreateFlagsKHR{VK_SWAPCHAIN_CREATE_MUTABLE_FORMAT_BIT_KHR}
                   : 0u,
      .surface = s.surface,
      .minImageCount = images,
      .imageFormat = to_vk(config.format),
      .imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR,
      .imageExtent = extent,
      .imageArrayLayers = 1,
      .imageUsage = vk_swapchain_usage(config.usage),
      .imageSharingMode = VK_SHARING_MODE_EXCLUSIVE,
      .preTransform = caps.currentTransform,
      .compositeAlpha = alpha_to_vk(config.alpha_mode),
      .presentMode = present_mode_to_vk(config.present_mode),
      .clipped = VK_TRUE};
  const VkResult r = vkCreateSwapchainKHR(d.core->device, &info, nullptr, &s.swapchain);
  if (r != VK_SUCCESS) {
    s.swapchain = VK_NULL_HANDLE;
    d.report(ErrorKind::Internal,
             fmt::format("configuring the surface: vkCreateSwapchainKHR failed with {}",
                         vk_result_name(r)));
    return;
  }
  s.device = device.impl();
  s.config = config;
  s.extent = extent;
  s.out_of_date = false;
  std::uint32_t count = 0;
  vkGetSwapchainImagesKHR(d.core->device, s.swapchain, &count, nullptr);
  s.images.resize(count);
  vkGetSwapchainImagesKHR(d.core->device, s.swapchain, &count, s.images.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    VkSemaphore sem = VK_NULL_HANDLE;
    VkSemaphoreCreateInfo sem_info{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    vkCreateSemaphore(d.core->device, &sem_info, nullptr, &sem);
    s.present_semaphores.push_back(sem);
  }
  QM_DEBUG(kHal, "surface configured", {"width", extent.width}, {"height", extent.height},
           {"format", to_string(config.format)}, {"images", count});
}

SurfaceTexture Surface::get_current_texture(std::uint32_t timeout_ms) {
  SurfaceImpl& s = *impl_;
  if (!s.swapchain || !s.device) {
    if (s.device) s.device->validation("get_current_texture: the surface is not configured");
    return {SurfaceStatus::Validation, {}};
  }
  DeviceImpl& d = *s.device;
  if (s.acquired) return {SurfaceStatus::Acquired, Texture(s.current)};
  if (s.out_of_date) return {SurfaceStatus::Outdated, {}};

  VkSurfaceCapabilitiesKHR caps;
  const VkResult cr = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d.core->physical, s.surface, &caps);
  if (cr == VK_ERROR_SURFACE_LOST_KHR) return {SurfaceStatus::Lost, {}};
  if (caps.currentExtent.width != 0xFFFFFFFFu) {
    if (caps.currentExtent.width == 0 || caps.currentExtent.height == 0)
      return {SurfaceStatus::Occluded, {}};
    if (caps.currentExtent.width != s.config.width ||
        caps.currentExtent.height != s.config.height) {
      return {SurfaceStatus::Outdated, {}};
    }
  }

  VkSemaphore acquire = d.take_semaphore();
  std::uint32_t index = 0;
  const VkResult r =
      vkAcquireNextImageKHR(d.core->device, s.swapchain, std::uint64_t{timeout_ms} * 1'000'000,
                            acquire, VK_NULL_HANDLE, &index);
  SurfaceStatus status = SurfaceStatus::Acquired;
  switch (r) {
    case VK_SUCCESS: break;
    case VK_SUBOPTIMAL_KHR: status = SurfaceStatus::Suboptimal; break;
    case VK_TIMEOUT:
    case VK_NOT_READY: status = SurfaceStatus::Timeout; break;
    case VK_ERROR_OUT_OF_DATE_KHR: status = SurfaceStatus::Outdated; break;
    case VK_ERROR_SURFACE_LOST_KHR: status = SurfaceStatus::Lost; break;
    default:
      d.report(r == VK_ERROR_DEVICE_LOST ? ErrorKind::DeviceLost : ErrorKind::Internal,
               fmt::format("acquiring a surface texture: {}", vk_result_name(r)));
      status = SurfaceStatus::Validation;
      break;
  }
  if (status != SurfaceStatus::Acquired && status != SurfaceStatus::Suboptimal) {
    d.retire_semaphore(0, acquire);  // never signalled, free at once
    return {status, {}};
  }
  d.waits.push_back(acquire);
  auto t = std::make_shared<TextureImpl>();
  t->core = d.core;
  t->device = d.weak_from_this();
  t->label = "surface texture";
  t->image = s.images[index];
  t->owned = false;
  t->size = {s.extent.width, s.extent.height, 1};
  t->format = s.config.format;
  t->usage = s.config.usage;
  t->vk_usage = vk_swapchain_usage(s.config.usage);
  t->view_formats = s.config.view_formats;
  t->valid = true;
  // The next submission waits for the acquisition before anything, this included.
  if (VkCommandBuffer cb = d.pending_cb()) {
    image_barrier(cb, t->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_GENERAL);
  }
  s.acquired = index;
  s.current = t;
  return {status, Texture(t)};
}

void Surface::present() {
  SurfaceImpl& s = *impl_;
  if (!s.device || !s.acquired) {
    if (s.device) s.device->validation("present: no surface texture is acquired");
    return;
  }
  DeviceImpl& d = *s.device;
  const std::uint32_t index = *s.acquired;
  Recording rec;
  VkResult begun = begin_recording(*d.core, rec);
  if (begun == VK_SUCCESS) {
    image_barrier(rec.cb, s.images[index], VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                  VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    begun = vkEndCommandBuffer(rec.cb);
    if (begun != VK_SUCCESS) rec.recycle(*d.core);
  }
  if (begun != VK_SUCCESS) {
    // The image stays acquired; presenting again may succeed.
    return d.report(kind_of(begun), fmt::format("presenting: {}", vk_result_name(begun)));
  }
  std::vector<Recording> list;
  list.push_back(std::move(rec));
  const std::uint64_t serial = d.submit(std::move(list), {s.present_semaphores[index]});
  s.current->destroyed = true;
  s.current = nullptr;
  s.acquired.reset();
  if (serial == 0) return;
  VkPresentInfoKHR info{.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR,
                        .waitSemaphoreCount = 1,
                        .pWaitSemaphores = &s.present_semaphores[index],
                        .swapchainCount = 1,
                        .pSwapchains = &s.swapchain,
                        .pImageIndices = &index};
  const VkResult r = vkQueuePresentKHR(d.core->queue, &info);
  if (r == VK_ERROR_OUT_OF_DATE_KHR) {
    s.out_of_date = true;
  } else if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
    d.report(r == VK_ERROR_DEVICE_LOST ? ErrorKind::DeviceLost : ErrorKind::Internal,
             fmt::format("presenting: {}", vk_result_name(r)));
  }
}

}  // namespace qm_gpu
