#include "platform/os/secret_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm_os {
namespace {

TEST(SecretTextTest, GrowsKeepingItsText) {
  SecretText text;
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.view(), "");
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    text.push_back(static_cast<char>('a' + i % 26));
    expected.push_back(static_cast<char>('a' + i % 26));
  }
  text.append(std::string_view("\0z", 2));
  expected.append(std::string_view("\0z", 2));
  EXPECT_EQ(text.view(), expected);
  text.reserve(4096);
  EXPECT_EQ(text.view(), expected);
  EXPECT_GE(text.capacity(), 4096u);
}

TEST(SecretTextTest, ClearZeroesTheWholeStorage) {
  SecretText text("password");
  const char* storage = text.data();
  std::size_t capacity = text.capacity();
  text.clear();
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.data(), storage);  // kept for reuse, so it can be inspected here
  for (std::size_t i = 0; i < capacity; ++i) {
    EXPECT_EQ(storage[i], '\0') << i;
  }
}

TEST(SecretTextTest, MovesLeaveTheSourceEmpty) {
  SecretText a("token");
  SecretText b(std::move(a));
  EXPECT_EQ(b.view(), "token");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  SecretText c("other");
  c = std::move(b);
  EXPECT_EQ(c.view(), "token");
  SecretText d = c.clone();
  EXPECT_EQ(d.view(), "token");
  EXPECT_NE(d.data(), c.data());
}

TEST(SecretTextTest, ConstantTimeEquality) {
  EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
  EXPECT_TRUE(equal_in_constant_time("", ""));
  EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
  EXPECT_FALSE(equal_in_constant_time("abc", "abcd"));
  EXPECT_FALSE(equal_in_constant_time("abc", ""));
}

}  // namespace
}  // namespace qm_os
