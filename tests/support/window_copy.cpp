// CopyWindow: the orientation table applied byte for byte, at memory speed.
#include "support/window_copy.h"

#include <bit>
#include <cstring>

// 3-byte pixels need a byte shuffle to reverse at memory speed; x86-64 only promises
// SSE2, so the SSSE3 version is chosen at run time.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SORVANE_MIRROR_SSSE3 1
#include <tmmintrin.h>
#else
#define SORVANE_MIRROR_SSSE3 0
#endif

namespace sorvane_test {
namespace {

// Output pixels per block of the mirrored copies. A fixed trip count lets the compiler
// vectorise the inner loop at -O2 as well, where it only takes loops whose length it
// knows; 16 pixels of 4 bytes are one cache line.
constexpr int32_t kMirrorBlock = 16;

void MirrorRowPixels(const uint8_t* src, int32_t from, int32_t width, int32_t bpp, uint8_t* dst) {
    for (int32_t c = from; c < width; ++c)
        std::memcpy(dst + static_cast<size_t>(c) * bpp, src + static_cast<size_t>(width - 1 - c) * bpp, bpp);
}

// 4-byte pixels as 32-bit words in reverse order: vector loads, a lane reversal, vector stores.
void MirrorRow4(const uint8_t* __restrict src, int32_t width, uint8_t* __restrict dst) {
    int32_t c = 0;
    for (; c + kMirrorBlock <= width; c += kMirrorBlock) {
        const uint8_t* s = src + static_cast<size_t>(width - c - kMirrorBlock) * 4;
        uint8_t* d = dst + static_cast<size_t>(c) * 4;
        for (int32_t i = 0; i < kMirrorBlock; ++i) {
            uint32_t pixel;
            std::memcpy(&pixel, s + (kMirrorBlock - 1 - i) * 4, 4);
            std::memcpy(d + i * 4, &pixel, 4);
        }
    }
    MirrorRowPixels(src, c, width, 4, dst);
}

// 3-byte pixels in chunks of 8: three 64-bit words in, the pixels picked out and
// packed in reverse order, three words out.
void MirrorRow3Chunks(const uint8_t* src, int32_t from, int32_t width, uint8_t* dst) {
    int32_t c = from;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kPixel = 0xffffff;
        for (; c + 8 <= width; c += 8) {
            const uint8_t* s = src + static_cast<size_t>(width - c - 8) * 3;
            uint64_t w[3];
            std::memcpy(w, s, sizeof w);
            const uint64_t p0 = w[0] & kPixel, p1 = (w[0] >> 24) & kPixel, p2 = (w[0] >> 48) | ((w[1] & 0xff) << 16),
                           p3 = (w[1] >> 8) & kPixel, p4 = (w[1] >> 32) & kPixel,
                           p5 = (w[1] >> 56) | ((w[2] & 0xffff) << 8), p6 = (w[2] >> 16) & kPixel, p7 = w[2] >> 40;
            const uint64_t out[3] = {p7 | (p6 << 24) | (p5 << 48), (p5 >> 16) | (p4 << 8) | (p3 << 32) | (p2 << 56),
                                     (p2 >> 8) | (p1 << 16) | (p0 << 40)};
            std::memcpy(dst + static_cast<size_t>(c) * 3, out, sizeof out);
        }
    }
    MirrorRowPixels(src, c, width, 3, dst);
}

#if SORVANE_MIRROR_SSSE3
// Sixteen 3-byte pixels are three vectors. Output vector v takes its bytes from source
// vector u through mask[v][u] (0x80: none from u); the reversal never needs u = 0 for
// v = 0 nor u = 2 for v = 2.
struct MirrorRow3Masks {
    alignas(16) uint8_t mask[3][3][16];
};

constexpr MirrorRow3Masks MirrorRow3MakeMasks() {
    MirrorRow3Masks t{};
    for (int v = 0; v < 3; ++v)
        for (int u = 0; u < 3; ++u)
            for (int b = 0; b < 16; ++b) {
                const int out = 16 * v + b;
                const int from = 3 * (15 - out / 3) + out % 3;
                t.mask[v][u][b] = from / 16 == u ? static_cast<uint8_t>(from % 16) : 0x80;
            }
    return t;
}

constexpr MirrorRow3Masks kMirrorRow3Masks = MirrorRow3MakeMasks();

constexpr bool MirrorRow3Unused(int v, int u) {
    for (uint8_t m : kMirrorRow3Masks.mask[v][u])
        if (m != 0x80) return false;
    return true;
}
static_assert(MirrorRow3Unused(0, 0) && MirrorRow3Unused(2, 2));

__attribute__((target("ssse3"))) void MirrorRow3Ssse3(const uint8_t* src, int32_t width, uint8_t* dst) {
    const auto mask = [](int v, int u) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(kMirrorRow3Masks.mask[v][u]));
    };
    const __m128i m01 = mask(0, 1), m02 = mask(0, 2), m10 = mask(1, 0), m11 = mask(1, 1), m12 = mask(1, 2),
                  m20 = mask(2, 0), m21 = mask(2, 1);
    int32_t c = 0;
    for (; c + 16 <= width; c += 16) {
        const uint8_t* s = src + static_cast<size_t>(width - c - 16) * 3;
        uint8_t* d = dst + static_cast<size_t>(c) * 3;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        const __m128i x = _mm_or_si128(_mm_shuffle_epi8(b, m01), _mm_shuffle_epi8(e, m02));
        const __m128i y =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m10), _mm_shuffle_epi8(b, m11)), _mm_shuffle_epi8(e, m12));
        const __m128i z = _mm_or_si128(_mm_shuffle_epi8(a, m20), _mm_shuffle_epi8(b, m21));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), y);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), z);
    }
    MirrorRow3Chunks(src, c, width, dst);
}
#endif

void MirrorRow3(const uint8_t* src, int32_t width, uint8_t* dst) {
#if SORVANE_MIRROR_SSSE3
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) return MirrorRow3Ssse3(src, width, dst);
#endif
    MirrorRow3Chunks(src, 0, width, dst);
}

void MirrorRowAny(const uint8_t* src, int32_t width, int32_t bpp, uint8_t* dst) {
    switch (bpp) {
        case 3: MirrorRow3(src, width, dst); return;
        case 4: MirrorRow4(src, width, dst); return;
        default: MirrorRowPixels(src, 0, width, bpp, dst);
    }
}

}  // namespace

void CopyWindow(const uint8_t* image, int32_t srcWidth, int32_t bytesPerPixel, int32_t cropX, int32_t cropY,
                int32_t outWidth, int32_t outHeight, sorvane::ImageFlip flip, uint8_t* window) {
    const size_t srcStride = static_cast<size_t>(srcWidth) * bytesPerPixel;
    const size_t rowBytes = static_cast<size_t>(outWidth) * bytesPerPixel;
    const uint8_t* first = image + static_cast<size_t>(cropY) * srcStride + static_cast<size_t>(cropX) * bytesPerPixel;
    const bool upsideDown = sorvane::RowsBottomUp(flip);
    const bool mirrored = sorvane::ColumnsMirrored(flip);
    if (!upsideDown && !mirrored && srcStride == rowBytes) {  // the window is a run of whole image rows
        std::memcpy(window, first, rowBytes * static_cast<size_t>(outHeight));
        return;
    }
    for (int32_t r = 0; r < outHeight; ++r) {
        const int32_t from = upsideDown ? outHeight - 1 - r : r;
        const uint8_t* src = first + static_cast<size_t>(from) * srcStride;
        uint8_t* dst = window + static_cast<size_t>(r) * rowBytes;
        if (mirrored)
            MirrorRowAny(src, outWidth, bytesPerPixel, dst);
        else
            std::memcpy(dst, src, rowBytes);
    }
}

}  // namespace sorvane_test
