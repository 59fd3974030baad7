// The scene copy's source without multisampling: level 0 of the frame's colour and depth.

@group(0) @binding(1) var colour: texture_2d<f32>;
@group(0) @binding(2) var depth: texture_depth_2d;

fn source_size() -> vec2u {
  return textureDimensions(colour);
}

fn colour_at(texel: vec2i) -> vec3f {
  return textureLoad(colour, texel, 0).rgb;
}

fn depth_at(texel: vec2i) -> f32 {
  return textureLoad(depth, texel, 0);
}
