// Stand-in copy source over single-sampled colour and depth.

@group(0) @binding(1) var source_colour: texture_2d<f32>;
@group(0) @binding(2) var source_depth: texture_depth_2d;

fn source_size() -> vec2u { return textureDimensions(source_colour); }
fn colour_at(p: vec2i) -> vec4f { return textureLoad(source_colour, p, 0); }
fn depth_at(p: vec2i) -> f32 { return textureLoad(source_depth, p, 0); }
