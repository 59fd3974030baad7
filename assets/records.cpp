#include "assets/records.hpp"

#include <bit>

namespace qm_assets {

std::string_view to_text(CastError error) {
  switch (error) {
    case CastError::Misaligned: return "misaligned";
    case CastError::PartialRecord: return "not a whole number of records";
  }
  return "not a whole number of records";
}

std::expected<std::size_t, CastError> check_records(std::span<const std::byte> bytes,
                                                    std::size_t size, std::size_t align) {
  if (align > 1 && std::bit_cast<std::uintptr_t>(bytes.data()) % align != 0) {
    return std::unexpected(CastError::Misaligned);
  }
  if (bytes.size() % size != 0) return std::unexpected(CastError::PartialRecord);
  return bytes.size() / size;
}

}  // namespace qm_assets
