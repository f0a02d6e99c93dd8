#include "video/rgb24_to_yuv.h"

#include <cstddef>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SORVANE_RGB24_AVX2 1
#include <immintrin.h>
#else
#define SORVANE_RGB24_AVX2 0
#endif

namespace sorvane {
namespace {

// Output pixels per vector step: 32 luma samples a row, 16 of each chroma plane.
constexpr int kBlock = 32;

// The vector code's arithmetic, pixel by pixel, for the columns past the last whole block.
inline uint8_t LumaOf(int r, int g, int b) { return static_cast<uint8_t>((66 * r + 129 * g + 25 * b + 0x1080) >> 8); }
inline uint8_t ChromaUOf(int r, int g, int b) { return static_cast<uint8_t>(((112 * b - 74 * g - 38 * r) >> 8) + 128); }
inline uint8_t ChromaVOf(int r, int g, int b) { return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128); }
inline int Avg(int a, int b) { return (a + b + 1) >> 1; }

// Output columns [from, width) of one output row pair; bottom == top for a last odd row,
// whose luma then goes to y0 alone (y1 null).
void TailColumns(const uint8_t* top, const uint8_t* bottom, int from, int width, bool mirrored, uint8_t* y0,
                 uint8_t* y1, uint8_t* u, uint8_t* v) {
    const auto at = [&](const uint8_t* row, int x) { return row + 3 * (mirrored ? width - 1 - x : x); };
    for (int x = from; x < width; ++x) {
        const uint8_t* a = at(top, x);
        y0[x] = LumaOf(a[0], a[1], a[2]);
        if (y1) {
            const uint8_t* b = at(bottom, x);
            y1[x] = LumaOf(b[0], b[1], b[2]);
        }
    }
    for (int x = from; x < width; x += 2) {
        const int right = x + 1 < width ? x + 1 : x;  // an odd last column pairs with itself
        int c[3];
        for (int k = 0; k < 3; ++k)
            c[k] = Avg(Avg(at(top, x)[k], at(bottom, x)[k]), Avg(at(top, right)[k], at(bottom, right)[k]));
        u[x / 2] = ChromaUOf(c[0], c[1], c[2]);
        v[x / 2] = ChromaVOf(c[0], c[1], c[2]);
    }
}

#if SORVANE_RGB24_AVX2

// A register holds 8 pixels as R,G,B,0 words, 4 in each 128-bit lane; a lane comes from
// one 16-byte load and a shuffle. The last lane of a block is loaded 4 bytes early so that
// no load reaches past the block's 96 bytes (or, mirrored, before them).
#define SORVANE_PIXELS_AT(o) (o), (o) + 1, (o) + 2, -128
#define SORVANE_LANE(a, b, c, d) SORVANE_PIXELS_AT(a), SORVANE_PIXELS_AT(b), SORVANE_PIXELS_AT(c), SORVANE_PIXELS_AT(d)

struct Shuffles {
    __m256i forward, mirrored;
};

__attribute__((target("avx2"))) inline __m256i LoadLanes(const uint8_t* low, const uint8_t* high, __m256i shuffle) {
    const __m256i both = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
    return _mm256_shuffle_epi8(both, shuffle);
}

// The 32 output pixels of a block as 4 registers of 8, in output order. `block` is the
// first byte of the 32 source pixels the block reads.
__attribute__((target("avx2"))) inline void LoadBlock(const uint8_t* block, bool mirrored, const Shuffles& s,
                                                      __m256i out[4]) {
    for (int k = 0; k < 4; ++k) {
        if (!mirrored)  // source quads 2k, 2k + 1
            out[k] = LoadLanes(block + 24 * k, block + 24 * k + 8, s.forward);
        else  // source quads 7 - 2k, 6 - 2k, each read right to left
            out[k] = LoadLanes(block + 12 * (7 - 2 * k) - 4, block + 12 * (6 - 2 * k), s.mirrored);
    }
}

__attribute__((target("avx2"))) inline void StoreLuma(const __m256i px[4], uint8_t* y) {
    const __m256i coeffs = _mm256_setr_epi8(66, static_cast<char>(129), 25, 0, 66, static_cast<char>(129), 25, 0, 66,
                                            static_cast<char>(129), 25, 0, 66, static_cast<char>(129), 25, 0, 66,
                                            static_cast<char>(129), 25, 0, 66, static_cast<char>(129), 25, 0, 66,
                                            static_cast<char>(129), 25, 0, 66, static_cast<char>(129), 25, 0);
    // Unsigned coefficients against signed pixels - 128; the offset comes back in `bias`
    // (128 x 220) with 16 x 256 and the rounding half.
    const __m256i half = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i bias = _mm256_set1_epi16(0x7e80);
    __m256i sums[4];
    for (int k = 0; k < 4; ++k) sums[k] = _mm256_maddubs_epi16(coeffs, _mm256_sub_epi8(px[k], half));
    const __m256i a = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(sums[0], sums[1]), bias), 8);
    const __m256i b = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(sums[2], sums[3]), bias), 8);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order));
}

// One chroma plane's 16 samples from the 2 x 2 averages (e: pairs 0,1,4,5 | 2,3,6,7;
// f: 8,9,12,13 | 10,11,14,15), as signed words in order.
__attribute__((target("avx2"))) inline __m256i ChromaWords(__m256i e, __m256i f, __m256i coeffs) {
    const __m256i sums = _mm256_hadd_epi16(_mm256_maddubs_epi16(e, coeffs), _mm256_maddubs_epi16(f, coeffs));
    return _mm256_permutevar8x32_epi32(_mm256_srai_epi16(sums, 8), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Averages of horizontal pixel pairs: per lane l0,l2,r0,r2 with l1,l3,r1,r3.
__attribute__((target("avx2"))) inline __m256i PairAverages(__m256i l, __m256i r) {
    const __m256 a = _mm256_castsi256_ps(l), b = _mm256_castsi256_ps(r);
    return _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)),
                           _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xdd)));
}

__attribute__((target("avx2"))) inline void StoreChroma(const __m256i top[4], const __m256i bottom[4], uint8_t* u,
                                                        uint8_t* v) {
    __m256i rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = _mm256_avg_epu8(top[k], bottom[k]);
    const __m256i e = PairAverages(rows[0], rows[1]);
    const __m256i f = PairAverages(rows[2], rows[3]);
    const __m256i coeffU = _mm256_setr_epi8(-38, -74, 112, 0, -38, -74, 112, 0, -38, -74, 112, 0, -38, -74, 112, 0, -38,
                                            -74, 112, 0, -38, -74, 112, 0, -38, -74, 112, 0, -38, -74, 112, 0);
    const __m256i coeffV = _mm256_setr_epi8(112, -94, -18, 0, 112, -94, -18, 0, 112, -94, -18, 0, 112, -94, -18, 0, 112,
                                            -94, -18, 0, 112, -94, -18, 0, 112, -94, -18, 0, 112, -94, -18, 0);
    // U in the low lane, V in the high one, then offset to unsigned.
    __m256i uv = _mm256_packs_epi16(ChromaWords(e, f, coeffU), ChromaWords(e, f, coeffV));
    uv = _mm256_add_epi8(_mm256_permute4x64_epi64(uv, 0xd8), _mm256_set1_epi8(static_cast<char>(128)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm256_extracti128_si256(uv, 1));
}

__attribute__((target("avx2"))) void ConvertAvx2(const uint8_t* first, int stride, int width, int height,
                                                 WindowOrientation o, uint8_t* const planes[3], const int strides[3]) {
    const Shuffles s{_mm256_setr_epi8(SORVANE_LANE(0, 3, 6, 9), SORVANE_LANE(4, 7, 10, 13)),
                     _mm256_setr_epi8(SORVANE_LANE(13, 10, 7, 4), SORVANE_LANE(9, 6, 3, 0))};
    const int blocks = width / kBlock;
    const auto sourceRow = [&](int y) {
        return first + static_cast<ptrdiff_t>(o.upsideDown ? height - 1 - y : y) * stride;
    };
    for (int y = 0; y < height; y += 2) {
        const bool pair = y + 1 < height;
        const uint8_t* top = sourceRow(y);
        const uint8_t* bottom = pair ? sourceRow(y + 1) : top;
        uint8_t* y0 = planes[0] + static_cast<ptrdiff_t>(y) * strides[0];
        uint8_t* y1 = pair ? y0 + strides[0] : nullptr;
        uint8_t* u = planes[1] + static_cast<ptrdiff_t>(y / 2) * strides[1];
        uint8_t* v = planes[2] + static_cast<ptrdiff_t>(y / 2) * strides[2];
        for (int b = 0; b < blocks; ++b) {
            const int x = b * kBlock;
            const ptrdiff_t from = 3 * static_cast<ptrdiff_t>(o.mirrored ? width - kBlock - x : x);
            __m256i t[4], d[4];
            LoadBlock(top + from, o.mirrored, s, t);
            LoadBlock(bottom + from, o.mirrored, s, d);
            StoreLuma(t, y0 + x);
            if (pair) StoreLuma(d, y1 + x);
            StoreChroma(t, d, u + x / 2, v + x / 2);
        }
        TailColumns(top, bottom, blocks * kBlock, width, o.mirrored, y0, y1, u, v);
    }
}

#undef SORVANE_LANE
#undef SORVANE_PIXELS_AT

#endif

}  // namespace

bool Rgb24OnePassAvailable() {
#if SORVANE_RGB24_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

void Rgb24WindowToYuv(const uint8_t* first, int stride, int width, int height, WindowOrientation orientation,
                      uint8_t* const planes[3], const int strides[3]) {
#if SORVANE_RGB24_AVX2
    ConvertAvx2(first, stride, width, height, orientation, planes, strides);
#else
    (void)first, (void)stride, (void)width, (void)height, (void)orientation, (void)planes, (void)strides;
#endif
}

}  // namespace sorvane
