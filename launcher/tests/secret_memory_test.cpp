// After a sign-in and a refresh, no block of memory that this thread released still holds a
// password or a token: every release is caught and kept (not freed) while the operation runs,
// and the kept blocks are searched once the tokens are known.
//
// This program replaces the global operator new and delete for that purpose, which is why it
// is a test program of its own. libcurl's buffers come from the same operators (its memory
// hooks), so they are watched too.

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/account.hpp"
#include "launcher/credential_store.hpp"
#include "tools/fake_server/fake_identity.hpp"
#include "tools/fake_server/fake_server.hpp"

// ---- The watching allocator -------------------------------------------------------------------

namespace {

struct Released {
  void* block;
  std::size_t size;
};

constexpr std::size_t kCapacity = 1 << 18;
std::array<Released, kCapacity> g_kept;
std::size_t g_kept_count = 0;
bool g_overflowed = false;
thread_local bool t_watching = false;

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  void* block = nullptr;
  if (::posix_memalign(&block, std::max(static_cast<std::size_t>(align), sizeof(void*)),
                       size == 0 ? 1 : size) != 0)
    throw std::bad_alloc();
  return block;
}

void release(void* block) {
  if (block == nullptr) return;
  if (t_watching) {
    if (g_kept_count < kCapacity) {
      g_kept[g_kept_count++] = {block, ::malloc_usable_size(block)};
      return;
    }
    g_overflowed = true;
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }

namespace qm_launcher::account {
namespace {

constexpr std::string_view kKey = "test-api-key";
constexpr std::string_view kPassword = "correct-horse-battery-staple";
// The header segment every ID token of the fake service begins with.
constexpr std::string_view kIdTokenHead = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9";

// Watches this thread's releases while it lives; `find` searches what was released.
class Watch {
 public:
  Watch() {
    g_kept_count = 0;
    g_overflowed = false;
    t_watching = true;
  }
  ~Watch() { stop(); }
  void stop() {
    if (!t_watching) return;
    t_watching = false;
    for (std::size_t i = 0; i < g_kept_count; ++i) std::free(g_kept[i].block);
    g_kept_count = 0;
  }
  // How many released blocks hold `needle`; counted before they are freed.
  std::size_t find(std::string_view needle) const {
    std::size_t hits = 0;
    for (std::size_t i = 0; i < g_kept_count; ++i) {
      if (::memmem(g_kept[i].block, g_kept[i].size, needle.data(), needle.size()) != nullptr)
        ++hits;
    }
    return hits;
  }
  std::size_t released() const { return g_kept_count; }
  // The largest released block: libcurl's receive buffer (64 KiB) when its memory is watched.
  std::size_t largest() const {
    std::size_t most = 0;
    for (std::size_t i = 0; i < g_kept_count; ++i) most = std::max(most, g_kept[i].size);
    return most;
  }
};

class SecretMemory : public testing::Test {
 protected:
  void SetUp() override {
    identity_ = std::make_unique<qm_tools::FakeIdentity>(server_.server(), std::string(kKey));
    ASSERT_TRUE(server_.start());
    identity_->add_user("pilot@example.com", std::string(kPassword));
    auto agent = std::make_shared<http::Agent>(auth_agent());
    ctx_.home = server_.base_url();
    ctx_.identity =
        IdentityClient{.api_key = std::string(kKey),
                       .agent = agent,
                       .identity_base = qm_tools::FakeIdentity::base(server_.base_url()),
                       .token_base = qm_tools::FakeIdentity::base(server_.base_url())};
    ctx_.store = store_;
    ctx_.game_agent = agent;
  }

  std::string stored() { return std::string(store_->read().value()->view()); }

  qm_tools::FakeServer server_{qm_tools::FakeServerOptions{}};
  std::unique_ptr<qm_tools::FakeIdentity> identity_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  AccountContext ctx_;
};

TEST_F(SecretMemory, NothingReleasedBySignInOrRefreshHoldsTheSecrets) {
  // A first call starts the HTTP library, whose one-time set-up is no part of the watch.
  ASSERT_FALSE(sign_in(ctx_, "nobody@example.com", SecretText("x")));

  Watch signing_in;
  auto account = sign_in(ctx_, "pilot@example.com", SecretText(kPassword));
  ASSERT_TRUE(account) << account.error();
  const std::string first_token = stored();
  EXPECT_GT(signing_in.released(), 10u);  // the watch did see the call's releases
  EXPECT_GE(signing_in.largest(), 65536u) << "libcurl's buffers were not watched";
  EXPECT_EQ(signing_in.find(kPassword), 0u);
  EXPECT_EQ(signing_in.find(first_token), 0u);
  EXPECT_EQ(signing_in.find(kIdTokenHead), 0u);
  EXPECT_FALSE(g_overflowed);
  signing_in.stop();

  Watch refreshing;
  auto restored = restore(ctx_);
  ASSERT_TRUE(restored);
  const std::string second_token = stored();
  ASSERT_NE(second_token, first_token);
  EXPECT_GT(refreshing.released(), 10u);
  EXPECT_GE(refreshing.largest(), 65536u) << "libcurl's buffers were not watched";
  EXPECT_EQ(refreshing.find(first_token), 0u);
  EXPECT_EQ(refreshing.find(second_token), 0u);
  EXPECT_EQ(refreshing.find(kIdTokenHead), 0u);
  EXPECT_FALSE(g_overflowed);
}

}  // namespace
}  // namespace qm_launcher::account
