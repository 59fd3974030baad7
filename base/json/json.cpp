// Strict JSON reading: exact messages, refused duplicates, positional records.
namespace qm::json {}
