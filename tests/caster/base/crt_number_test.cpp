// The C runtime's number rules of the caster's text files and query values, with saturation
// where C would overflow.
#include "caster/base/CrtNumber.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(CrtNumberTest, Int64FollowsTheRuntimeRulesAndSaturates) {
    EXPECT_EQ(CrtToInt64(" 1741962600x"), 1741962600);
    EXPECT_EQ(CrtToInt64("-12"), -12);
    EXPECT_EQ(CrtToInt64("abc"), 0);
    EXPECT_EQ(CrtToInt64(""), 0);
    EXPECT_EQ(CrtToInt64("99999999999999999999"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(CrtToInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(CrtToInt64("-99999999999999999999"), std::numeric_limits<int64_t>::min());
}

TEST(CrtNumberTest, Int32SaturatesAtItsRange) {
    EXPECT_EQ(CrtToInt32("\t+42 rest"), 42);
    EXPECT_EQ(CrtToInt32("4294967296"), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(CrtToInt32("-4294967296"), std::numeric_limits<int32_t>::min());
}

} // namespace
