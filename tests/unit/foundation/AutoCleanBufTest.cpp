#include <gtest/gtest.h>

#include <cwchar>

#include "foundation/AutoCleanBuf.h"

TEST(AutoCleanBuf, NewBufferIsZeroFilledAndSizedInElements) {
    AutoCleanBuf<wchar_t> buffer(260);
    EXPECT_EQ(buffer.GetCount(), 260u);
    EXPECT_EQ(buffer.GetByteSize(), 520u);
    EXPECT_EQ(buffer.GetElementSize(), 2u);
    EXPECT_EQ(std::wcslen(buffer.Data()), 0u);
    for (uint32_t i = 0; i < buffer.GetCount(); ++i) ASSERT_EQ(buffer.Data()[i], L'\0');
}

TEST(AutoCleanBuf, EnsureByteSizeGrowsOnlyWhenNeededRoundingUp) {
    AutoCleanBuf<wchar_t> buffer(260);
    buffer.Data()[0] = L'k';
    buffer.EnsureByteSize(520);
    EXPECT_EQ(buffer.GetCount(), 260u);
    EXPECT_EQ(buffer.Data()[0], L'k');  // untouched
    buffer.EnsureByteSize(521);
    EXPECT_EQ(buffer.GetCount(), 261u);
    EXPECT_EQ(buffer.Data()[0], L'\0');  // grown buffers start empty
}

TEST(AutoCleanBuf, ResizeDiscardsTheOldText) {
    AutoCleanBuf<wchar_t> buffer(4);
    std::wcscpy(buffer.Data(), L"abc");
    buffer.Resize(100);
    EXPECT_EQ(buffer.GetCount(), 100u);
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(buffer.Data()[i], L'\0');
}

TEST(AutoCleanBuf, ImpossibleSizeThrowsOutOfMemory) {
    AutoCleanBuf<wchar_t> buffer(1);
    EXPECT_THROW(buffer.Resize(0xFFFFFFFFu), std::bad_alloc);
}
