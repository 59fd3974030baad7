// The WGSL compiler front and back ends.
namespace qm_wgsl {}
