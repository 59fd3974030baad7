// The scene's depth under the particles with multisampling: the first sample of "hdr depth" at
// a pixel (a soft edge half a metre deep needs no finer depth than that).

@group(0) @binding(1) var scene_depth_image: texture_depth_multisampled_2d;

fn scene_depth(pixel: vec2i) -> f32 {
  return textureLoad(scene_depth_image, pixel, 0);
}
