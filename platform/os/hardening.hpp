#pragma once
// Keeping a process's secrets (passwords, tokens, keys) inside it.

#include <system_error>

namespace qm_os {

// Makes this process write no core file (a zero core size limit) and not dumpable, which also
// keeps other processes of the same user from attaching a debugger or reading its memory; and
// removes SSLKEYLOGFILE from its environment, so that no TLS library started afterwards writes
// the session keys to the file that variable names. Call it first thing on a road that will
// hold secrets, before any TLS library starts. Logs once, at debug level, what it did.
std::error_code keep_secrets_in_process();

}  // namespace qm_os
