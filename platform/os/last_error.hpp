#pragma once
// The error of the system call that just failed, as the library's functions return it.

#include <cerrno>
#include <system_error>

namespace qm_os {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace qm_os
