// The program's resources as the system loads them: the string table (UTF-16 labels), the
// accelerators and the icon.
#include <gtest/gtest.h>
#include <windows.h>

#include <tuple>
#include <vector>

namespace {

TEST(Resources, AcceleratorsSendTheirCommands) {
    // F5 opens the port dialog, not the readout that the menu text names it for.
    HACCEL table = LoadAcceleratorsA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1));
    ASSERT_NE(table, nullptr);
    // Room for more than the three expected entries, so an added accelerator shows up as a longer
    // list instead of being cut off.
    ACCEL entries[8] = {};
    const int count = CopyAcceleratorTableW(table, entries, 8);
    std::vector<std::tuple<BYTE, WORD, WORD>> found;
    for (int i = 0; i < count; ++i) {
        // Bit 0x80 is no key or modifier flag; in the resource format it marks the table's last
        // entry. Masking it out keeps the comparison independent of which entry stands last.
        found.emplace_back(entries[i].fVirt & ~0x80, entries[i].key, entries[i].cmd);
    }
    const std::vector<std::tuple<BYTE, WORD, WORD>> expected = {
        {FVIRTKEY | FCONTROL, 'A', 96},
        {FVIRTKEY, VK_F5, 64},
        {FVIRTKEY, VK_F6, 80},
    };
    // Vectors compare by length, order and content, so moving an entry within the table fails as
    // well.
    EXPECT_EQ(found, expected);
}

TEST(Resources, StringTableHoldsProductAndLabels) {
    const struct {
        UINT id;
        const wchar_t* text;
    } strings[] = {
        {1, L"VIZ Eravov3 / OR3 Ezodire-Zidodivere"},
        {17, L"Frequenz [Hz]"},
        {18, L"Strom [A]"},
        {19, L"Spannung [V]"},
        {20, L"Wirkleistung [W]"},
        {21, L"Scheinleistung [VA]"},
        {22, L"Blindleistung [var]"},
        {23, L"Oberwellengehalt [%]"},
        {24, L"Leistungsfaktor (cos \u03C6)"},
        {25, L"tan \u03C6"},
        {26, L"Wirkarbeit [kWh]"},
        {27, L"Scheinarbeit [kVAh]"},
        {28, L"R\u00FCckarbeit [kvarh]"},
    };
    for (const auto& s : strings) {
        // Zeroed for each string, so an id that fails to load compares as empty text and not as
        // the label before it.
        wchar_t text[128] = {};
        LoadStringW(GetModuleHandleA(nullptr), s.id, text, 128);
        EXPECT_STREQ(text, s.text) << s.id;
    }
    wchar_t about[256] = {};
    // Only the presence of string 2 is checked, not its wording. LoadStringW returns 0 for an id
    // that is not in the table, which is how id 29 is shown to be unused.
    EXPECT_GT(LoadStringW(GetModuleHandleA(nullptr), 2, about, 256), 0);
    EXPECT_EQ(LoadStringW(GetModuleHandleA(nullptr), 29, about, 256), 0);
}

TEST(Resources, IconHasSmallAndLargeForms) {
    for (const int size : {16, 32, 48}) {
        HICON icon = static_cast<HICON>(
            LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1), IMAGE_ICON, size, size, 0));
        ASSERT_NE(icon, nullptr) << size;
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bitmap{};
        GetObjectA(info.hbmColor, sizeof bitmap, &bitmap);
        EXPECT_EQ(bitmap.bmWidth, size);
        // GetIconInfo hands out its own copies of both bitmaps, and an icon loaded without
        // LR_SHARED belongs to the caller, so each pass frees all three.
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
}

} // namespace
