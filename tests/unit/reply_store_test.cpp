#include "platform/shell/reply_store.hpp"

#include <gtest/gtest.h>

using tarnvale::platform::shell::ReplyStore;
using Store = ReplyStore<std::string>;

namespace {
std::unique_ptr<std::string> body(const char* s) { return std::make_unique<std::string>(s); }
}  // namespace

// A body is handed out once, by its own id only.
TEST(ReplyStore, TakesEachBodyOnceByItsId) {
  Store store;
  auto t = Store::Clock::now();
  store.put("a", body("first"), t);
  store.put("b", body("second"), t);
  EXPECT_EQ(store.take("c"), nullptr);
  EXPECT_EQ(store.take(""), nullptr);
  auto b = store.take("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b, "second");
  EXPECT_EQ(store.take("b"), nullptr);
  EXPECT_EQ(*store.take("a"), "first");
  EXPECT_EQ(store.size(), 0u);
}

// Bodies older than the keeping time go when the next one is stored; younger ones stay.
TEST(ReplyStore, DropsBodiesNeverFetched) {
  Store store;
  auto t = Store::Clock::now();
  store.put("old", body("x"), t);
  store.put("young", body("y"), t + Store::KEEP / 2);
  store.put("new", body("z"), t + Store::KEEP + std::chrono::seconds(1));
  EXPECT_EQ(store.take("old"), nullptr);
  EXPECT_EQ(*store.take("young"), "y");
  EXPECT_EQ(*store.take("new"), "z");
}
