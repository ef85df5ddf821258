// The one reader of image files, used by kelvane-cli show --image-file and kelvane-sim
// --image-file: exactly 274 bytes, and nothing half-taken otherwise.
#include "toolkit/image_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kelvane::test {
namespace {

TEST(ImageFile, MustHoldExactly274Bytes) {
    const std::string path = ::testing::TempDir() + "kelvane_image_file_test.bin";
    // Opening with "wb" truncates, so each call replaces the previous content. Byte i is i + 0x5A
    // modulo 256: the first is 0x5A and the last, 273 + 90 = 363, is 107.
    const auto writeFile = [&](std::size_t size) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        for (std::size_t i = 0; i < size; ++i) {
            std::fputc(static_cast<int>((i + 0x5A) & 0xFF), file);
        }
        std::fclose(file);
    };
    MeasurementImage image{};
    std::string error;
    writeFile(274);
    EXPECT_TRUE(toolkit::readImageFile(path, image, error)) << error;
    EXPECT_EQ(image[0], 0x5A);
    EXPECT_EQ(image[273], (273 + 0x5A) & 0xFF);
    // An empty file, one byte short and one byte long; the last passes only if the reader notices
    // data beyond the image.
    for (const std::size_t size : {0u, 273u, 275u}) {
        SCOPED_TRACE(size);
        writeFile(size);
        // Starts as zeros while a file's first byte is 0x5A, so a partial copy would show.
        MeasurementImage untouched{};
        error.clear();
        EXPECT_FALSE(toolkit::readImageFile(path, untouched, error));
        EXPECT_NE(error.find("exactly 274 bytes"), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_EQ(untouched[0], 0); // nothing half-written
    }
    // The same path now names no file, which must give a different message that still holds the
    // path.
    std::remove(path.c_str());
    error.clear();
    EXPECT_FALSE(toolkit::readImageFile(path, image, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
}

} // namespace
} // namespace kelvane::test
