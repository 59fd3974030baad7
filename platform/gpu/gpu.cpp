// The GPU abstraction: a WebGPU-shaped object model over Vulkan.
namespace qm_gpu {}
