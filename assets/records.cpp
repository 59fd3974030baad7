/*
 * Gives each CastError its text; a value outside both cases reads as the partial-record text.
 */
#include "assets/records.hpp"

namespace qm_assets {

std::string_view to_text(CastError error) {
  switch (error) {
    case CastError::Misaligned: return "misaligned";
    case CastError::PartialRecord: return "not a whole number of records";
  }
  return "not a whole number of records";
}

}  // namespace qm_assets
