// Cooked containers and their typed, read-only section views.
namespace qm_assets {}
