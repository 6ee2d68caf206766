// The "%@" formatter and property-list descriptions.
#include "platform/foundation/Format.h"

#include <gtest/gtest.h>

TEST(Format, PrintfConversionsAndObjects) {
  EXPECT_EQ(TNFormat("%d: %@", 12, std::string("x")), "12: x");
  EXPECT_EQ(TNFormat("%ld %lld %u %s %%", -5L, 7LL, 3u, "c"), "-5 7 3 c %");
  EXPECT_EQ(TNFormat("%@", PlistValue(5)), "5");
  EXPECT_EQ(TNFormat("%@", nullptr), "(null)");
  EXPECT_EQ(TNFormat("%@ %@"), "(null) (null)");  // missing arguments never crash
  EXPECT_EQ(TNFormat("%@", URL::fileURL("/a b/c", true)), "file:///a%20b/c/");
  EXPECT_EQ(TNFormat("%5.2f|%-3d|%03x", 3.14159, 7, 10), " 3.14|7  |00a");
}
