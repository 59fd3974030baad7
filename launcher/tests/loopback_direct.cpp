// Linked into the launcher test programs that talk to servers on the loopback address;
// on a machine whose environment names an HTTP proxy (as many company machines do) those
// requests would go to the proxy and fail. Like a browser, the tests reach loopback directly,
// and a test that is about proxies sets the variables it needs itself.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class LoopbackDirect : public testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* now = std::getenv(name);
      std::string value = now != nullptr && *now != '\0' ? std::string(now) + "," : "";
      value += "127.0.0.1,localhost,::1";
      ::setenv(name, value.c_str(), 1);
    }
  }
};

[[maybe_unused]] testing::Environment* const kLoopbackDirect =
    testing::AddGlobalTestEnvironment(new LoopbackDirect);

}  // namespace
