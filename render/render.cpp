// The renderer: pass table, pipelines from the shader library, scene data, lighting.
namespace qm_render {}
