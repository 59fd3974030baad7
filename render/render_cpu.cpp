// The renderer's CPU-only parts: math, lighting data, capture scripts.
namespace qm_render {}
