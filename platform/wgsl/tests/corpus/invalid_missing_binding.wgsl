// expect: invalid resource variables need @group and @binding
@group(0) var t: texture_2d<f32>;
