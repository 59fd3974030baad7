// A test gets the whole environment its registration asks for: the entries of its own beside
// the address that keeps every test off the session bus. This program is registered twice,
// case by case and as one whole program, each time with the two entries below. What is
// checked is what ctest hands it, so run by hand it skips.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The name of the program that started this one ("ctest" under ctest).
std::string parent_program() {
  std::ifstream comm("/proc/" + std::to_string(::getppid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(TestEnvironment, HoldsTheBusAddressAndEveryEntryOfItsRegistration) {
  const std::string parent = parent_program();
  if (parent != "ctest") {
    GTEST_SKIP() << "started by " << parent << ", not by ctest, which gives the environment";
  }
  const struct {
    const char* name;
    const char* value;
  } entries[] = {
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
      {"QM_REGISTERED_FIRST", "first"},
      {"QM_REGISTERED_SECOND", "second entry"},
  };
  for (const auto& entry : entries) {
    EXPECT_STREQ(std::getenv(entry.name), entry.value) << entry.name;
  }
}

}  // namespace
