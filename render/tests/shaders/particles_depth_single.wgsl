// Stand-in scene depth over a single-sampled depth texture.

@group(0) @binding(1) var depth: texture_depth_2d;

fn scene_depth(p: vec2i) -> f32 { return textureLoad(depth, p, 0); }
