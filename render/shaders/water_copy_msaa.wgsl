// The scene copy's source with multisampling: sample 0 of the frame's colour and depth (the
// copy is a blurred, smaller picture; one sample a texel is enough).

@group(0) @binding(1) var colour: texture_multisampled_2d<f32>;
@group(0) @binding(2) var depth: texture_depth_multisampled_2d;

fn source_size() -> vec2u {
  return textureDimensions(colour);
}

fn colour_at(texel: vec2i) -> vec3f {
  return textureLoad(colour, texel, 0).rgb;
}

fn depth_at(texel: vec2i) -> f32 {
  return textureLoad(depth, texel, 0);
}
