#include <gtest/gtest.h>
#include <windows.h>

namespace {

TEST(Resources, StringTableCarriesUtf16Labels) {
    wchar_t text[64] = {};
    ASSERT_GT(LoadStringW(GetModuleHandleW(nullptr), 24, text, 64), 0);
    EXPECT_STREQ(text, L"Leistungsfaktor (cos \x03C6)");
}

} // namespace
