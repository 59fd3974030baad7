// The UI toolkit: the tree rebuilt each frame, layout, interaction, text, atlas, widgets.
namespace qm_ui {}
