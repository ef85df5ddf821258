// A 32-bit top-down memory surface whose pixels can be read back: what the tests draw or copy
// from the screen lands here to be compared or saved.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kelvane::test {

// Pairs a memory device context with a bitmap whose pixels the program can address directly, so
// that GDI draws through dc() and tests read the result through at() or rgb(). Construction can
// fail partway, so valid() must be true before pixels are touched. The object owns its handles and
// cannot be copied.
class PixelSurface {
  public:
    PixelSurface(std::int32_t width, std::int32_t height) : width_(width), height_(height) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height; // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc_ = CreateCompatibleDC(nullptr);
        void* bits = nullptr;
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        bits_ = static_cast<std::uint32_t*>(bits);
        if (dc_ != nullptr && bitmap_ != nullptr) {
            previous_ = SelectObject(dc_, bitmap_);
        }
    }
    ~PixelSurface() {
        // A bitmap cannot be deleted while it is selected into a device context, so the original
        // one goes back first.
        if (previous_ != nullptr) {
            SelectObject(dc_, previous_);
        }
        if (bitmap_ != nullptr) {
            DeleteObject(bitmap_);
        }
        if (dc_ != nullptr) {
            DeleteDC(dc_);
        }
    }
    PixelSurface(const PixelSurface&) = delete;
    PixelSurface& operator=(const PixelSurface&) = delete;

    HDC dc() const { return dc_; }
    bool valid() const { return bits_ != nullptr && previous_ != nullptr; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

    void fill(std::uint32_t rgb) {
        // GDI may batch drawing calls. Flushing finishes them before the memory is accessed
        // directly, here and in the readers below.
        GdiFlush();
        std::fill(bits_, bits_ + width_ * height_, rgb);
    }
    // 0x00RRGGBB
    std::uint32_t at(std::int32_t x, std::int32_t y) const {
        GdiFlush();
        // Rows of 32-bit pixels have no padding, so (3, 2) at width 10 is element 23. Coordinates
        // are not range-checked.
        return bits_[y * width_ + x] & 0xFFFFFF;
    }
    // Every pixel, top row first, as 0x00RRGGBB.
    std::vector<std::uint32_t> rgb() const {
        GdiFlush();
        std::vector<std::uint32_t> pixels(bits_,
                                          bits_ + static_cast<std::size_t>(width_) * height_);
        for (std::uint32_t& p : pixels) {
            p &= 0x00FFFFFF;
        }
        return pixels;
    }

  private:
    std::int32_t width_;
    std::int32_t height_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    std::uint32_t* bits_ = nullptr;
};

} // namespace kelvane::test
