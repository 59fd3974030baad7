#include "platform/os/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace qm_os {

namespace {

constexpr const char* kVariable = "DBUS_SESSION_BUS_ADDRESS";

// An address of no known transport: libdbus and GLib both fail to connect to it, and neither
// launches a bus in its place.
constexpr std::string_view kNowhere = "disabled:";

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A D-Bus address value: bytes other than [-0-9A-Za-z_/.\*] are written as %XX.
std::string address_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                       c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> session_bus_address(SessionBus use, const char* address,
                                               const char* runtime_dir) {
  if (use == SessionBus::Forgo) return std::string(kNowhere);
  if (address != nullptr && *address != '\0') return std::nullopt;
  // The bus a systemd user session runs: the libraries would find it themselves, and do the
  // same with it named.
  if (runtime_dir != nullptr && *runtime_dir == '/') {
    const std::string bus = std::string(runtime_dir) + "/bus";
    if (is_socket(bus)) return "unix:path=" + address_value(bus);
  }
  return std::string(kNowhere);
}

void limit_session_bus(SessionBus use) {
  const auto address =
      session_bus_address(use, std::getenv(kVariable), std::getenv("XDG_RUNTIME_DIR"));
  if (address) ::setenv(kVariable, address->c_str(), 1);
}

}  // namespace qm_os
