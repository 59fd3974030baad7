// Stand-in scene depth over a multisampled depth texture, its first sample.

@group(0) @binding(1) var depth: texture_depth_multisampled_2d;

fn scene_depth(p: vec2i) -> f32 { return textureLoad(depth, p, 0); }
