// The stored sign-in through a real Secret Service: a private D-Bus session bus and a GNOME
// Keyring daemon unlocked with a test password, started here and ended with the suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "launcher/credential_store.hpp"
#include "launcher/tests/keyring_support.hpp"
#include "launcher/tests/test_support.hpp"

namespace qm_launcher {
namespace {

namespace fs = std::filesystem;

using Keychain = testing_support::PrivateKeyringTest;

TEST_F(Keychain, SessionRoundTrip) {
  auto store = KeychainStore::for_project("cindral-space");
  ASSERT_TRUE(store);
  auto nothing = store->read();
  ASSERT_TRUE(nothing) << nothing.error().to_string();
  EXPECT_FALSE(nothing->has_value());
  EXPECT_TRUE(store->remove());

  ASSERT_TRUE(store->write("refresh-token-1"));
  ASSERT_TRUE(store->write("refresh-token-2 \u00e9\U0001F600"));
  EXPECT_EQ(store->read().value()->view(), "refresh-token-2 \u00e9\U0001F600");

  // The development entry is a separate entry of the same service.
  auto dev = KeychainStore::for_dev("http://127.0.0.1:8080");
  ASSERT_TRUE(dev);
  EXPECT_FALSE(dev->read().value().has_value());
  ASSERT_TRUE(dev->write("pilot"));
  EXPECT_EQ(store->read().value()->view(), "refresh-token-2 \u00e9\U0001F600");

  EXPECT_FALSE(CredentialStore::delete_if_equal(*store, "refresh-token-1").value());
  EXPECT_TRUE(CredentialStore::delete_if_equal(*store, "refresh-token-2 \u00e9\U0001F600").value());
  EXPECT_FALSE(store->read().value().has_value());
  EXPECT_EQ(dev->read().value()->view(), "pilot");
  EXPECT_TRUE(dev->remove());
  EXPECT_TRUE(dev->remove());
}

TEST_F(Keychain, LengthLimitInUtf16Units) {
  auto store = KeychainStore::for_project("limits");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write(std::string(1280, 'a')));
  EXPECT_EQ(store->read().value()->size(), 1280u);
  auto too_long = store->write(std::string(1281, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().to_string().starts_with("writing the keychain: "));
  // 640 characters outside the BMP are 1280 units.
  std::string astral;
  for (int i = 0; i < 640; ++i) astral += "\U0001F600";
  EXPECT_TRUE(store->write(astral));
  EXPECT_FALSE(store->write(astral + "a"));
  EXPECT_FALSE(store->write("\xFF"));
}

// Without a Secret Service there is no fallback: every operation fails with its context. (Run on
// its own: in a process that already reached a bus, libsecret would keep using that one.)
TEST(KeychainUnavailable, FailsWithoutFallingBack) {
  testing_support::ScratchDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(),
           1);
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  auto store = KeychainStore::for_project("cindral-space");
  ASSERT_TRUE(store);
  auto read = store->read();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().to_string().starts_with("reading the keychain: "))
      << read.error().to_string();
  auto written = store->write("token");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().to_string().starts_with("writing the keychain: "));
  auto removed = store->remove();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().to_string().starts_with("deleting from the keychain: "));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(dir.path() / "data") || fs::is_empty(dir.path() / "data", ec));
}

}  // namespace
}  // namespace qm_launcher
