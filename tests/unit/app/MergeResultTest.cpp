#include <gtest/gtest.h>
#include "app/ResultCode.h"
TEST(MergeResult, Placeholder) { uint32_t r = 0; MergeResult(r, 1); EXPECT_EQ(r, 1u); }
