#include "video/one_pass_yuv.h"

#include <cstddef>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SORVANE_ONE_PASS_AVX2 1
#include <immintrin.h>
#else
#define SORVANE_ONE_PASS_AVX2 0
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
void TailColumns(const uint8_t* top, const uint8_t* bottom, int bpp, int from, int width, bool mirrored, uint8_t* y0,
                 uint8_t* y1, uint8_t* u, uint8_t* v) {
    const auto at = [&](const uint8_t* row, int x) { return row + bpp * (mirrored ? width - 1 - x : x); };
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

#if SORVANE_ONE_PASS_AVX2

// A register holds 8 pixels as R,G,B,G words: output quad k (pixels 4k .. 4k + 3 of the
// block) in its low lane and quad k + 4 in its high lane, so that the packs that follow
// leave every result in order. A lane comes from one 16-byte load and a shuffle. With
// 3-byte pixels the quad at the block's last 12 bytes is loaded 4 bytes early so that no
// load reaches past the block's 96 bytes.
#define SORVANE_PIXELS_AT(o) (o), (o) + 1, (o) + 2, (o) + 1
#define SORVANE_LANE(a, b, c, d) SORVANE_PIXELS_AT(a), SORVANE_PIXELS_AT(b), SORVANE_PIXELS_AT(c), SORVANE_PIXELS_AT(d)
#define SORVANE_FORWARD(base, bpp) SORVANE_LANE(base, base + (bpp), base + 2 * (bpp), base + 3 * (bpp))
#define SORVANE_BACKWARD(base, bpp) SORVANE_LANE(base + 3 * (bpp), base + 2 * (bpp), base + (bpp), base)

struct Constants {
    __m256i shuffle[2];  // [0]: lanes loaded at their quad, [1]: the quad at the block's end loaded early
    __m256i lumaCoeffs, lumaBias, one, chromaU, chromaV, chromaOffset;
};

__attribute__((target("avx2"))) inline __m256i LoadLanes(const uint8_t* low, const uint8_t* high, __m256i shuffle) {
    const __m256i both = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
    return _mm256_shuffle_epi8(both, shuffle);
}

// Register k of a block whose 32 source pixels start at `block`. Mirrored, output quad q
// is source quad 7 - q read right to left.
template <int Bpp, bool Mirrored>
__attribute__((target("avx2"))) inline __m256i LoadQuads(const uint8_t* block, int k, const Constants& c) {
    if (Bpp == 4) {
        if (!Mirrored) return LoadLanes(block + 16 * k, block + 16 * (k + 4), c.shuffle[0]);
        return LoadLanes(block + 16 * (7 - k), block + 16 * (3 - k), c.shuffle[0]);
    }
    if (!Mirrored) {
        if (k < 3) return LoadLanes(block + 12 * k, block + 12 * (k + 4), c.shuffle[0]);
        return LoadLanes(block + 36, block + 80, c.shuffle[1]);
    }
    if (k > 0) return LoadLanes(block + 12 * (7 - k), block + 12 * (3 - k), c.shuffle[0]);
    return LoadLanes(block + 80, block + 36, c.shuffle[1]);
}

// Each pixel's two partial sums added: a's pixels then b's in each lane. A multiply-add by
// one and a pack; a horizontal add takes twice as long.
__attribute__((target("avx2"))) inline __m256i PixelSums(__m256i a, __m256i b, const Constants& c) {
    return _mm256_packs_epi32(_mm256_madd_epi16(a, c.one), _mm256_madd_epi16(b, c.one));
}

// Luma from pixels laid out R,G,B,G: 66 R + 129 G + 25 B as (66 R + 40 G) + (25 B + 89 G),
// so that every coefficient is a signed byte and no pair's sum exceeds a signed word. The
// pixel's sum (up to 220 x 255) is unsigned, and so is the pack.
__attribute__((target("avx2"))) inline __m256i LumaWords(__m256i a, __m256i b, const Constants& c) {
    const __m256i sums = _mm256_packus_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(a, c.lumaCoeffs), c.one),
                                             _mm256_madd_epi16(_mm256_maddubs_epi16(b, c.lumaCoeffs), c.one));
    return _mm256_srli_epi16(_mm256_add_epi16(sums, c.lumaBias), 8);
}

// Averages of horizontal pixel pairs: per lane l0,l2,r0,r2 with l1,l3,r1,r3.
__attribute__((target("avx2"))) inline __m256i PairAverages(__m256i l, __m256i r) {
    const __m256 a = _mm256_castsi256_ps(l), b = _mm256_castsi256_ps(r);
    return _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)),
                           _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xdd)));
}

__attribute__((target("avx2"))) inline __m256i ChromaWords(__m256i e, __m256i f, __m256i coeffs, const Constants& c) {
    return _mm256_srai_epi16(PixelSums(_mm256_maddubs_epi16(e, coeffs), _mm256_maddubs_epi16(f, coeffs), c), 8);
}

// The 16 U and 16 V samples of a block from its 2 x 2 averages: U in the low lane, V in
// the high one, offset to unsigned.
__attribute__((target("avx2"))) inline void StoreChroma(__m256i e, __m256i f, uint8_t* u, uint8_t* v,
                                                        const Constants& c) {
    __m256i uv = _mm256_packs_epi16(ChromaWords(e, f, c.chromaU, c), ChromaWords(e, f, c.chromaV, c));
    uv = _mm256_add_epi8(_mm256_permute4x64_epi64(uv, 0xd8), c.chromaOffset);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm256_extracti128_si256(uv, 1));
}

// Output columns [0, blocks x 32) of a row pair (y1 null for a last odd row, bottom == top).
// A block's chroma is finished during the next block's loads and luma: its chain of
// dependent steps is long, and the processor overlaps it with independent work only
// within a short window of instructions.
template <int Bpp, bool Mirrored>
__attribute__((target("avx2"))) void RowPair(const uint8_t* top, const uint8_t* bottom, int width, int blocks,
                                             uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, const Constants& c) {
    __m256i e = _mm256_setzero_si256(), f = _mm256_setzero_si256();
    for (int b = 0; b < blocks; ++b) {
        const int x = b * kBlock;
        const ptrdiff_t from = Bpp * static_cast<ptrdiff_t>(Mirrored ? width - kBlock - x : x);
        const uint8_t* t = top + from;
        const uint8_t* d = bottom + from;
        // Quads 0,4 / 1,5 then 2,6 / 3,7: luma words and 2 x 2 averages of each half.
        const __m256i t0 = LoadQuads<Bpp, Mirrored>(t, 0, c), t1 = LoadQuads<Bpp, Mirrored>(t, 1, c);
        const __m256i d0 = LoadQuads<Bpp, Mirrored>(d, 0, c), d1 = LoadQuads<Bpp, Mirrored>(d, 1, c);
        const __m256i t2 = LoadQuads<Bpp, Mirrored>(t, 2, c), t3 = LoadQuads<Bpp, Mirrored>(t, 3, c);
        const __m256i d2 = LoadQuads<Bpp, Mirrored>(d, 2, c), d3 = LoadQuads<Bpp, Mirrored>(d, 3, c);
        if (b > 0) StoreChroma(e, f, u + x / 2 - kBlock / 2, v + x / 2 - kBlock / 2, c);
        e = PairAverages(_mm256_avg_epu8(t0, d0), _mm256_avg_epu8(t1, d1));
        f = PairAverages(_mm256_avg_epu8(t2, d2), _mm256_avg_epu8(t3, d3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x),
                            _mm256_packus_epi16(LumaWords(t0, t1, c), LumaWords(t2, t3, c)));
        if (y1)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x),
                                _mm256_packus_epi16(LumaWords(d0, d1, c), LumaWords(d2, d3, c)));
    }
    if (blocks > 0) StoreChroma(e, f, u + (blocks - 1) * kBlock / 2, v + (blocks - 1) * kBlock / 2, c);
}

__attribute__((target("avx2"))) void ConvertAvx2(const uint8_t* first, int stride, int bpp, int width, int height,
                                                 ImageFlip flip, uint8_t* const planes[3], const int strides[3]) {
    const bool mirrored = ColumnsMirrored(flip), upsideDown = RowsBottomUp(flip);
    Constants c;
    if (bpp == 4) {
        c.shuffle[0] = mirrored ? _mm256_setr_epi8(SORVANE_BACKWARD(0, 4), SORVANE_BACKWARD(0, 4))
                                  : _mm256_setr_epi8(SORVANE_FORWARD(0, 4), SORVANE_FORWARD(0, 4));
        c.shuffle[1] = c.shuffle[0];
    } else {
        c.shuffle[0] = mirrored ? _mm256_setr_epi8(SORVANE_BACKWARD(0, 3), SORVANE_BACKWARD(0, 3))
                                  : _mm256_setr_epi8(SORVANE_FORWARD(0, 3), SORVANE_FORWARD(0, 3));
        c.shuffle[1] = mirrored ? _mm256_setr_epi8(SORVANE_BACKWARD(4, 3), SORVANE_BACKWARD(0, 3))
                                  : _mm256_setr_epi8(SORVANE_FORWARD(0, 3), SORVANE_FORWARD(4, 3));
    }
    c.lumaCoeffs = _mm256_set1_epi32(66 | 40 << 8 | 25 << 16 | 89 << 24);
    c.chromaOffset = _mm256_set1_epi8(static_cast<char>(128));
    c.lumaBias = _mm256_set1_epi16(0x1080);  // 16 x 256 and the rounding half
    c.one = _mm256_set1_epi16(1);
    c.chromaU = _mm256_set1_epi32(static_cast<int>(static_cast<uint8_t>(-38) | static_cast<uint8_t>(-74) << 8 | 112 << 16));
    c.chromaV = _mm256_set1_epi32(static_cast<int>(112 | static_cast<uint8_t>(-94) << 8 | static_cast<uint8_t>(-18) << 16));
    const int blocks = width / kBlock;
    for (int y = 0; y < height; y += 2) {
        const bool pair = y + 1 < height;
        const uint8_t* top = first + static_cast<ptrdiff_t>(upsideDown ? height - 1 - y : y) * stride;
        const uint8_t* bottom = pair ? top + (upsideDown ? -stride : stride) : top;
        uint8_t* y0 = planes[0] + static_cast<ptrdiff_t>(y) * strides[0];
        uint8_t* y1 = pair ? y0 + strides[0] : nullptr;
        uint8_t* u = planes[1] + static_cast<ptrdiff_t>(y / 2) * strides[1];
        uint8_t* v = planes[2] + static_cast<ptrdiff_t>(y / 2) * strides[2];
        if (bpp == 4 && mirrored)
            RowPair<4, true>(top, bottom, width, blocks, y0, y1, u, v, c);
        else if (bpp == 4)
            RowPair<4, false>(top, bottom, width, blocks, y0, y1, u, v, c);
        else if (mirrored)
            RowPair<3, true>(top, bottom, width, blocks, y0, y1, u, v, c);
        else
            RowPair<3, false>(top, bottom, width, blocks, y0, y1, u, v, c);
        TailColumns(top, bottom, bpp, blocks * kBlock, width, mirrored, y0, y1, u, v);
    }
}

#undef SORVANE_BACKWARD
#undef SORVANE_FORWARD
#undef SORVANE_LANE
#undef SORVANE_PIXELS_AT

#endif

}  // namespace

bool OnePassYuvAvailable() {
#if SORVANE_ONE_PASS_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

void OnePassWindowToYuv(const uint8_t* first, int stride, int bpp, int width, int height, ImageFlip flip,
                        uint8_t* const planes[3], const int strides[3]) {
#if SORVANE_ONE_PASS_AVX2
    ConvertAvx2(first, stride, bpp == 3 ? 3 : 4, width, height, flip, planes, strides);
#else
    (void)first, (void)stride, (void)bpp, (void)width, (void)height, (void)flip, (void)planes, (void)strides;
#endif
}

}  // namespace sorvane
