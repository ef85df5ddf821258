// Pixels as a PNG file: stored deflate blocks, no compression, so that no library is needed on
// the Windows side.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace kelvane::test {

// Builds a complete PNG in memory and writes it in one go. writePng turns the pixels into filtered
// rows, wraps them in a zlib stream and hands header, data and end mark to putChunk, which adds
// length and checksum using putBigEndian and pngCrc. pngCrc takes and returns the running value
// without the final inversion, so its caller supplies the start value and inverts the result.
inline std::uint32_t pngCrc(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the
            // polynomial is applied only when a 1 is shifted out.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc;
}

inline void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Highest byte first: 400 = 0x190 becomes 00 00 01 90.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

inline void putChunk(std::vector<std::uint8_t>& out, const char* type,
                     const std::vector<std::uint8_t>& data) {
    putBigEndian(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length field, because the checksum covers type and data but not the length.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const std::uint32_t crc = pngCrc(out.data() + start, out.size() - start, 0xFFFFFFFFu);
    putBigEndian(out, crc ^ 0xFFFFFFFFu);
}

// pixels: width * height of them, 0x00RRGGBB, top row first.
inline bool writePng(const char* path, int width, int height,
                     const std::vector<std::uint32_t>& pixels) {
    if (width <= 0 || height <= 0 ||
        pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        return false;
    }
    std::vector<std::uint8_t> raw;
    raw.reserve(pixels.size() * 3 + static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (i % static_cast<std::size_t>(width) == 0) {
            raw.push_back(0); // each row's filter: none
        }
        raw.push_back(static_cast<std::uint8_t>(pixels[i] >> 16));
        raw.push_back(static_cast<std::uint8_t>(pixels[i] >> 8));
        raw.push_back(static_cast<std::uint8_t>(pixels[i]));
    }
    std::vector<std::uint8_t> zlib{0x78, 0x01};
    // The two running sums of Adler-32, taken over the uncompressed bytes including the filter
    // bytes.
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes. A 400 by 400 image has 480400 raw bytes, giving
    // seven full blocks and one of 21655.
    for (std::size_t offset = 0; offset < raw.size() || offset == 0;) {
        const std::size_t size = std::min<std::size_t>(65535, raw.size() - offset);
        const bool last = offset + size == raw.size();
        zlib.push_back(last ? 1 : 0);
        zlib.push_back(static_cast<std::uint8_t>(size));
        zlib.push_back(static_cast<std::uint8_t>(size >> 8));
        // The format repeats the length as its complement, so that a reader can detect damage.
        zlib.push_back(static_cast<std::uint8_t>(~size));
        zlib.push_back(static_cast<std::uint8_t>(~size >> 8));
        zlib.insert(zlib.end(), raw.begin() + offset, raw.begin() + offset + size);
        offset += size;
        if (last) {
            break;
        }
    }
    putBigEndian(zlib, (b << 16) | a);

    std::vector<std::uint8_t> header;
    putBigEndian(header, static_cast<std::uint32_t>(width));
    putBigEndian(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, no filter, no interlace
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    putChunk(png, "IHDR", header);
    putChunk(png, "IDAT", zlib);
    putChunk(png, "IEND", {});

    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // fclose comes first in the condition so that the file is closed even after a short write, and
    // a failure while closing counts as well.
    return std::fclose(file) == 0 && written;
}

} // namespace kelvane::test
