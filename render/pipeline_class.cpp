#include "render/pipeline_class.hpp"

namespace qm_render::pipelines {

std::string_view debug_name(PipelineClass c) {
  switch (c) {
    case PipelineClass::Opaque: return "Opaque";
    case PipelineClass::Dithered: return "Dithered";
    case PipelineClass::Cutout: return "Cutout";
    case PipelineClass::Unlit: return "Unlit";
    case PipelineClass::Terrain: return "Terrain";
    case PipelineClass::Void: return "Void";
    case PipelineClass::Blend: return "Blend";
  }
  return "?";
}

}  // namespace qm_render::pipelines
