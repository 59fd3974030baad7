#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/os/session_bus.hpp"

namespace qm_os {
namespace {

namespace fs = std::filesystem;

TEST(SessionBus, AddressByRoadAndEnvironment) {
  // A runtime folder with a listening socket at "bus", as a systemd user session has, and one
  // without.
  const fs::path dir = fs::temp_directory_path() / ("qm-bus-" + std::to_string(::getpid())) / "r,1";
  fs::create_directories(dir);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  const std::string bus = (dir / "bus").string();
  ASSERT_LT(bus.size(), sizeof where.sun_path);
  bus.copy(where.sun_path, bus.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  const fs::path empty = dir.parent_path() / "empty";
  fs::create_directories(empty);
  const std::string escaped_dir = dir.parent_path().string() + "/r%2c1";

  struct Case {
    const char* name;
    SessionBus use;
    const char* address;
    std::string runtime;
    std::optional<std::string> set;
  };
  const Case cases[] = {
      {"a preview, a bus running", SessionBus::Forgo, "unix:path=/run/user/1/bus", dir.string(),
       "disabled:"},
      {"a preview, no bus", SessionBus::Forgo, nullptr, "", "disabled:"},
      {"the window, an address given", SessionBus::IfRunning, "unix:path=/x", dir.string(),
       std::nullopt},
      {"the window, the session's bus", SessionBus::IfRunning, nullptr, dir.string(),
       "unix:path=" + escaped_dir + "/bus"},
      {"the window, an empty address", SessionBus::IfRunning, "", dir.string(),
       "unix:path=" + escaped_dir + "/bus"},
      {"the window, no bus anywhere", SessionBus::IfRunning, nullptr, empty.string(), "disabled:"},
      {"the window, no runtime folder", SessionBus::IfRunning, nullptr, "", "disabled:"},
      {"the window, a relative runtime folder", SessionBus::IfRunning, nullptr, "run", "disabled:"},
  };
  for (const Case& c : cases) {
    const char* runtime = c.runtime.empty() ? nullptr : c.runtime.c_str();
    EXPECT_EQ(session_bus_address(c.use, c.address, runtime), c.set) << c.name;
  }
  ::close(fd);
  fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace qm_os
