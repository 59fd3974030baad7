#include "render/loaders.hpp"

namespace qm_render {

// One entry per scene kind; each is filled here by the work that builds that kind's loader.
LoaderTable builtin_loaders() { return {}; }

}  // namespace qm_render
