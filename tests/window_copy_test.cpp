// CopyWindow: the crop window of the latest image, oriented by flip, into a buffer of rows without gaps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "support/window_copy.h"
#include "video/image_flip.h"

using sorvane_test::CopyWindow;

namespace {

// The bytes of pixel `id`: every byte differs, so a pixel whose bytes were
// reordered or split shows.
std::vector<uint8_t> PixelBytes(int id, int bpp) {
    std::vector<uint8_t> bytes;
    for (int b = 0; b < bpp; ++b) bytes.push_back(static_cast<uint8_t>(id * 16 + b));
    return bytes;
}

// The letters of a buffer of pixels made by PixelBytes with ids 'A' - 'A' + n.
std::string Letters(const std::vector<uint8_t>& buffer, int width, int bpp) {
    std::string out;
    for (size_t p = 0; p * bpp < buffer.size(); ++p) {
        if (p && p % width == 0) out += " / ";
        const int id = buffer[p * bpp] / 16;
        std::vector<uint8_t> pixel(buffer.begin() + p * bpp, buffer.begin() + (p + 1) * bpp);
        out += pixel == PixelBytes(id, bpp) ? static_cast<char>('A' + id) : '?';
    }
    return out;
}

// Test names such as Mirror_4bpp.
std::string ParamName(const ::testing::TestParamInfo<std::tuple<uint32_t, int>>& info) {
    const char* names[] = {"None", "Mirror", "Vertical", "Rotate180"};
    return std::string(names[std::get<0>(info.param)]) + "_" + std::to_string(std::get<1>(info.param)) + "bpp";
}

// Guard bytes after the window: CopyWindow writes exactly outHeight rows.
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xEE;

}  // namespace

// ---- the 4 x 2 example, every flip, 3 and 4 bytes per pixel ----

class FourByTwo : public ::testing::TestWithParam<std::tuple<uint32_t, int>> {};

TEST_P(FourByTwo, MatchesTheExample) {
    const auto [flip, bpp] = GetParam();
    std::vector<uint8_t> image;
    for (int id = 0; id < 8; ++id) {  // A B C D / E F G H
        const auto bytes = PixelBytes(id, bpp);
        image.insert(image.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> window(8 * bpp + kGuard, kGuardByte);
    CopyWindow(image.data(), 4, bpp, 0, 0, 4, 2, static_cast<sorvane::ImageFlip>(flip), window.data());
    for (size_t i = 8 * bpp; i < window.size(); ++i) ASSERT_EQ(window[i], kGuardByte) << "written past the window";
    window.resize(8 * bpp);
    const char* expected[] = {"ABCD / EFGH", "DCBA / HGFE", "EFGH / ABCD", "HGFE / DCBA"};
    EXPECT_EQ(Letters(window, 4, bpp), expected[flip]);
}

INSTANTIATE_TEST_SUITE_P(EveryFlip, FourByTwo,
                         ::testing::Combine(::testing::Values(sorvane::FlipNone, sorvane::FlipMirror,
                                                              sorvane::FlipVertical, sorvane::FlipRotate180),
                                            ::testing::Values(3, 4)),
                         ParamName);

// ---- a window inside a larger image ----

namespace {

// A srcWidth x srcHeight image whose pixel (row, col) carries row and col in its
// bytes: byte 0 = row, byte 1 = col, then 0xA0 + byte index.
std::vector<uint8_t> CoordinateImage(int srcWidth, int srcHeight, int bpp) {
    std::vector<uint8_t> image(static_cast<size_t>(srcWidth) * srcHeight * bpp);
    for (int r = 0; r < srcHeight; ++r)
        for (int c = 0; c < srcWidth; ++c) {
            uint8_t* p = &image[(static_cast<size_t>(r) * srcWidth + c) * bpp];
            p[0] = static_cast<uint8_t>(r);
            p[1] = static_cast<uint8_t>(c);
            for (int b = 2; b < bpp; ++b) p[b] = static_cast<uint8_t>(0xA0 + b);
        }
    return image;
}

}  // namespace

class CropWindow : public ::testing::TestWithParam<std::tuple<uint32_t, int>> {};

TEST_P(CropWindow, OffsetsHonouredAndRowsExact) {
    const auto [flip, bpp] = GetParam();
    const int srcW = 13, srcH = 9, cropX = 3, cropY = 2, outW = 6, outH = 4;
    const auto image = CoordinateImage(srcW, srcH, bpp);
    std::vector<uint8_t> window(static_cast<size_t>(outW) * outH * bpp + kGuard, kGuardByte);
    CopyWindow(image.data(), srcW, bpp, cropX, cropY, outW, outH, static_cast<sorvane::ImageFlip>(flip), window.data());
    const bool upsideDown = flip == sorvane::FlipVertical || flip == sorvane::FlipRotate180;
    const bool mirrored = flip == sorvane::FlipMirror || flip == sorvane::FlipRotate180;
    for (int r = 0; r < outH; ++r) {
        for (int c = 0; c < outW; ++c) {
            // The ImageFlip table: output (r, c) from window (r', c').
            const int wr = upsideDown ? outH - 1 - r : r;
            const int wc = mirrored ? outW - 1 - c : c;
            const uint8_t* got = &window[(static_cast<size_t>(r) * outW + c) * bpp];
            SCOPED_TRACE(::testing::Message() << "output row " << r << " column " << c);
            ASSERT_EQ(got[0], cropY + wr);
            ASSERT_EQ(got[1], cropX + wc);
            for (int b = 2; b < bpp; ++b) ASSERT_EQ(got[b], 0xA0 + b);
        }
    }
    for (size_t i = static_cast<size_t>(outW) * outH * bpp; i < window.size(); ++i)
        ASSERT_EQ(window[i], kGuardByte) << "written past the window";
}

INSTANTIATE_TEST_SUITE_P(EveryFlip, CropWindow,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u, 3u), ::testing::Values(3, 4)),
                         ParamName);

// ---- 1920 x 1081 into a 1920 x 1080 window: row 1080 is never read ----

class OnePixelTaller : public ::testing::TestWithParam<std::tuple<uint32_t, int>> {};

TEST_P(OnePixelTaller, ReadsRowsZeroTo1079Only) {
    const auto [flip, bpp] = GetParam();
    const int srcW = 1920, srcH = 1081, outW = 1920, outH = 1080;
    const int cropX = (srcW - outW) >> 1, cropY = (srcH - outH) >> 1;
    ASSERT_EQ(cropX, 0);
    ASSERT_EQ(cropY, 0);
    // Rows 0..1079: byte 0 = row & 0xFF, byte 1 = row >> 8 (never 0xFF), byte 2 =
    // column & 0xFF. Row 1080: every byte 0xFF, which no other row has in byte 1.
    const size_t stride = static_cast<size_t>(srcW) * bpp;
    std::vector<uint8_t> image(stride * srcH);
    for (int r = 0; r < srcH; ++r)
        for (int c = 0; c < srcW; ++c) {
            uint8_t* p = &image[r * stride + static_cast<size_t>(c) * bpp];
            if (r == outH) {
                for (int b = 0; b < bpp; ++b) p[b] = 0xFF;
                continue;
            }
            p[0] = static_cast<uint8_t>(r & 0xFF);
            p[1] = static_cast<uint8_t>(r >> 8);
            p[2] = static_cast<uint8_t>(c & 0xFF);
            if (bpp == 4) p[3] = static_cast<uint8_t>(c >> 8);
        }
    const size_t rowBytes = static_cast<size_t>(outW) * bpp;
    std::vector<uint8_t> window(rowBytes * outH + kGuard, kGuardByte);
    CopyWindow(image.data(), srcW, bpp, cropX, cropY, outW, outH, static_cast<sorvane::ImageFlip>(flip), window.data());

    const bool upsideDown = flip == sorvane::FlipVertical || flip == sorvane::FlipRotate180;
    const bool mirrored = flip == sorvane::FlipMirror || flip == sorvane::FlipRotate180;
    for (int r = 0; r < outH; ++r) {
        const int from = upsideDown ? outH - 1 - r : r;
        for (int c = 0; c < outW; ++c) {
            const int col = mirrored ? outW - 1 - c : c;
            const uint8_t* got = &window[r * rowBytes + static_cast<size_t>(c) * bpp];
            ASSERT_NE(got[1], 0xFF) << "row 1080 was read, at output row " << r << " column " << c;
            ASSERT_EQ(got[0] | (got[1] << 8), from) << "output row " << r << " column " << c;
            ASSERT_EQ(got[2], col & 0xFF) << "output row " << r << " column " << c;
            if (bpp == 4) {
                ASSERT_EQ(got[3], col >> 8) << "output row " << r << " column " << c;
            }
        }
    }
    for (size_t i = rowBytes * outH; i < window.size(); ++i)
        ASSERT_EQ(window[i], kGuardByte) << "more than outHeight rows were written";
}

INSTANTIATE_TEST_SUITE_P(EveryFlip, OnePixelTaller,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u, 3u), ::testing::Values(3, 4)),
                         ParamName);
