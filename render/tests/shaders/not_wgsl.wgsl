This file is a note, not WGSL: a builder handed it must stop before the device.
