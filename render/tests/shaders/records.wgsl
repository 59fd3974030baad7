// Stand-in records shared by the cull and the cooked programs.

struct Mesh { first: u32, count: u32 }
struct Range { start: u32, end: u32 }
struct Instance { mesh: u32, flags: u32 }
struct Draw { first: u32, count: u32, instance: u32, pad: u32 }
