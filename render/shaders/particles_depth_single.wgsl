// The scene's depth under the particles without multisampling: "hdr depth" at a pixel.

@group(0) @binding(1) var scene_depth_image: texture_depth_2d;

fn scene_depth(pixel: vec2i) -> f32 {
  return textureLoad(scene_depth_image, pixel, 0);
}
