// Character animation over the clips that cooked characters carry.
namespace anim {}
