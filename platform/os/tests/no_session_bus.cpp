// Linked into the test programs that open a window. With no session bus address in the
// environment, SDL's libdbus launches a dbus-daemon of its own on the X display, which
// outlives the program. Under ctest every test's environment names no bus; run by hand (with
// --gtest_filter, say) the program sees to it itself before its first case, as the launcher
// and the capture tool do when they start.

#include <gtest/gtest.h>

#include "platform/os/session_bus.hpp"

namespace {

class NoSessionBus : public testing::Environment {
 public:
  void SetUp() override { qm_os::limit_session_bus(qm_os::SessionBus::Forgo); }
};

[[maybe_unused]] testing::Environment* const kNoSessionBus =
    testing::AddGlobalTestEnvironment(new NoSessionBus);

}  // namespace
