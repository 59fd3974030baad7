#include "platform/os/hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

#include "base/log.hpp"

namespace qm_os {

std::error_code keep_secrets_in_process() {
  const rlimit none{.rlim_cur = 0, .rlim_max = 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return {errno, std::generic_category()};
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return {errno, std::generic_category()};
  // The variable goes from the environment this process and its children read; the bytes of
  // its first copy (what /proc/<pid>/environ shows) stay, but nothing reads them as a variable.
  ::unsetenv("SSLKEYLOGFILE");
  QM_DEBUG("qm_os::hardening", "secrets stay in this process", {"core_dumps", "off"},
           {"dumpable", ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)}, {"tls_key_log", "off"});
  return {};
}

}  // namespace qm_os
