#pragma once
// How much of the D-Bus session bus this process's libraries may use. Without an address in
// DBUS_SESSION_BUS_ADDRESS, libdbus (SDL's input-method and screensaver support) and GLib
// (libsecret) auto-launch a session bus of their own on an X display: a dbus-daemon that
// outlives the process, and that may in turn start a keyring daemon.

#include <optional>
#include <string>

namespace qm_os {

enum class SessionBus : unsigned char {
  // No connection at all: for a road that needs no keyring (a preview).
  Forgo,
  // The session bus that runs, when one does; none is ever launched.
  IfRunning,
};

// Sets DBUS_SESSION_BUS_ADDRESS so that libraries do as `use` says. Call it before any thread
// starts and before the libraries first connect (they read the variable then); child processes
// inherit it.
void limit_session_bus(SessionBus use);

// The address `limit_session_bus` sets, given the variable's value (null when unset) and
// XDG_RUNTIME_DIR's (where a systemd user session keeps its bus, at "bus"); none when the
// variable keeps its value. Exposed for tests.
std::optional<std::string> session_bus_address(SessionBus use, const char* address,
                                               const char* runtime_dir);

}  // namespace qm_os
