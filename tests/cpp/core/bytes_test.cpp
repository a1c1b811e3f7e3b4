#include "util/bytes.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tovik {
namespace {

// Bytes left in whatever holds them keep that holder alive while any reference lasts, and every copy
// refers to the same bytes; equal bytes held elsewhere compare equal without being shared.
TEST(Bytes, BytesLeftInTheirHolderKeepItAlive) {
  auto holder = std::make_shared<std::string>("held elsewhere");
  const std::weak_ptr<std::string> watch = holder;
  Bytes part(holder, std::string_view(*holder).substr(5));
  Bytes copy = part;
  holder.reset();
  EXPECT_EQ(copy.view(), "elsewhere");
  EXPECT_EQ(copy.size(), 9u);
  EXPECT_TRUE(copy.shares_with(part));
  EXPECT_FALSE(copy.shares_with(Bytes::copy_of("elsewhere")));
  EXPECT_EQ(copy, Bytes::copy_of("elsewhere"));
  part = Bytes();
  EXPECT_FALSE(watch.expired()) << "a copy still refers to the bytes";
  copy = Bytes();
  EXPECT_TRUE(watch.expired()) << "the last reference released the holder";

  const Bytes owned(std::string(1000, 'b'));
  EXPECT_EQ(owned.view(), std::string(1000, 'b'));
  EXPECT_TRUE(Bytes().empty());
  EXPECT_EQ(Bytes().view(), "");
}

}  // namespace
}  // namespace tovik
