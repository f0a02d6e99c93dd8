// SnapToStandardResolution: the worked examples, the table sizes,
// the failing sizes and the images too wide for the width match.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "video/snap_resolution.h"

using sorvane::SnapToStandardResolution;

namespace {

struct Size {
    int32_t width, height;
    bool operator==(const Size&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << "x" << s.height; }

// The two tables of standard sizes, in their order.
const std::vector<Size> kLandscape = {{320, 240},   {640, 480},   {768, 432},   {960, 540},   {1152, 648},
                                      {1280, 720},  {1536, 864},  {1920, 1080}, {2560, 1440}, {3840, 2160}};
const std::vector<Size> kPortrait = {{480, 640}, {540, 960}, {720, 1280}, {1080, 1920}, {1440, 2560}, {2160, 3840}};

// Snaps, expecting success; the result is {-1, -1} when the call failed.
Size Snap(Size image) {
    int32_t w = -7, h = -7;
    if (SnapToStandardResolution(image.width, image.height, &w, &h) != 0) return {-1, -1};
    return {w, h};
}

bool InTables(Size s) {
    for (const Size& e : kLandscape)
        if (e == s) return true;
    for (const Size& e : kPortrait)
        if (e == s) return true;
    return false;
}

}  // namespace

// Every row of the worked-examples table: image -> result, and the crop offsets
// (image - result) >> 1 that Init computes from it.
TEST(SnapToStandardResolution, WorkedExamplesTable) {
    struct Row {
        Size image, result;
        int32_t cropX, cropY;
    };
    const Row rows[] = {
        {{1920, 1080}, {1920, 1080}, 0, 0},  {{1366, 768}, {1280, 720}, 43, 24},
        {{1440, 900}, {1280, 720}, 80, 90},  {{1280, 1024}, {1280, 720}, 0, 152},
        {{1600, 1200}, {1536, 864}, 32, 168}, {{1024, 768}, {960, 540}, 32, 114},
        {{800, 600}, {768, 432}, 16, 84},    {{700, 500}, {640, 480}, 30, 10},
        {{1000, 450}, {768, 432}, 116, 9},   {{1300, 700}, {1152, 648}, 74, 26},
        {{660, 400}, {320, 240}, 170, 80},   {{480, 480}, {320, 240}, 80, 120},
        {{1000, 1000}, {960, 540}, 20, 230}, {{5120, 2880}, {3840, 2160}, 640, 360},
        {{1080, 1920}, {1080, 1920}, 0, 0},  {{750, 1334}, {720, 1280}, 15, 27},
        {{600, 800}, {480, 640}, 60, 80},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "image " << row.image);
        int32_t w = 0, h = 0;
        ASSERT_EQ(SnapToStandardResolution(row.image.width, row.image.height, &w, &h), 0);
        EXPECT_EQ((Size{w, h}), row.result);
        EXPECT_EQ((row.image.width - w) >> 1, row.cropX);
        EXPECT_EQ((row.image.height - h) >> 1, row.cropY);
    }
}

TEST(SnapToStandardResolution, EveryTableSizeMapsToItself) {
    for (const auto* table : {&kLandscape, &kPortrait}) {
        for (const Size& s : *table) {
            SCOPED_TRACE(::testing::Message() << "size " << s);
            EXPECT_EQ(Snap(s), s);
        }
    }
}

TEST(SnapToStandardResolution, SmallestLandscapeSucceeds) { EXPECT_EQ(Snap({320, 240}), (Size{320, 240})); }

TEST(SnapToStandardResolution, ImagesBelowEntryZeroFailAndYieldNothing) {
    const Size failing[] = {{319, 240}, {320, 239}, {479, 700}, {240, 240}, {300, 200},
                            {480, 639}, {0, 0},     {-1, -1},   {319, 10000}};
    for (const Size& s : failing) {
        SCOPED_TRACE(::testing::Message() << "image " << s);
        int32_t w = -7, h = -7;
        EXPECT_EQ(SnapToStandardResolution(s.width, s.height, &w, &h), -1);
        EXPECT_EQ(w, -7) << "a failing call must not write the width";
        EXPECT_EQ(h, -7) << "a failing call must not write the height";
    }
}

TEST(SnapToStandardResolution, SquareImagesUseTheLandscapeTable) {
    EXPECT_EQ(Snap({720, 720}), (Size{640, 480}));
    EXPECT_EQ(Snap({1000, 1000}), (Size{960, 540}));
}

TEST(SnapToStandardResolution, EqualWidthDistancesKeepTheLowerIndex) {
    // 320 and 640 are both 160 from 480.
    EXPECT_EQ(Snap({480, 480}), (Size{320, 240}));
}

// An image 9999 or more pixels from every width of its table matches no width:
// the widest entry stands in, then the height search and the walk down to an entry
// that fits run as for any other image.
TEST(SnapToStandardResolution, ImagesFarWiderThanEveryEntryTakeTheWidestThatFits) {
    EXPECT_EQ(Snap({14000, 3000}), (Size{3840, 2160}));
    EXPECT_EQ(Snap({12200, 13000}), (Size{2160, 3840}));
    // Boundaries: 13838 is 9998 from 3840 (a match), 13839 is 9999 (no match).
    EXPECT_EQ(Snap({13838, 3000}), (Size{3840, 2160}));
    EXPECT_EQ(Snap({13839, 3000}), (Size{3840, 2160}));
    // Portrait: 12158 is 9998 from 2160, 12159 is 9999.
    EXPECT_EQ(Snap({12158, 13000}), (Size{2160, 3840}));
    EXPECT_EQ(Snap({12159, 13000}), (Size{2160, 3840}));
    // Far too wide but lower than the widest entry: steps back to an entry that fits.
    EXPECT_EQ(Snap({14000, 1000}), (Size{1536, 864}));
    EXPECT_EQ(Snap({14000, 240}), (Size{320, 240}));
    EXPECT_EQ(Snap({13000, 13001}), (Size{2160, 3840}));
    EXPECT_EQ(Snap({13000, 700}), (Size{1152, 648}));
    EXPECT_EQ(Snap({INT32_MAX, INT32_MAX}), (Size{3840, 2160}));
    EXPECT_EQ(Snap({INT32_MAX - 1, INT32_MAX}), (Size{2160, 3840}));
}

// Whatever the image, a successful result is a table entry that fits inside it,
// of the image's orientation, and the crop offsets are never negative.
TEST(SnapToStandardResolution, ResultsNeverExceedTheImage) {
    std::vector<int32_t> sides;
    for (int32_t v = 200; v <= 4200; v += 7) sides.push_back(v);
    for (int32_t v : {239, 240, 241, 319, 320, 321, 431, 432, 433, 479, 480, 481, 639, 640, 641, 1079, 1080, 1081,
                      2159, 2160, 2161, 3839, 3840, 3841, 9000, 12158, 12159, 13838, 13839, 14000, 20000})
        sides.push_back(v);
    int checked = 0;
    for (int32_t w : sides) {
        for (int32_t h : sides) {
            int32_t ow = 0, oh = 0;
            const int rc = SnapToStandardResolution(w, h, &ow, &oh);
            const bool portrait = w < h;
            const Size first = portrait ? kPortrait[0] : kLandscape[0];
            const bool bigEnough = w >= first.width && h >= first.height;
            ASSERT_EQ(rc, bigEnough ? 0 : -1) << w << "x" << h;
            if (rc != 0) continue;
            ++checked;
            ASSERT_LE(ow, w) << w << "x" << h;
            ASSERT_LE(oh, h) << w << "x" << h;
            ASSERT_TRUE(InTables({ow, oh})) << w << "x" << h << " -> " << ow << "x" << oh;
            // The entry comes from the table of the image's orientation.
            ASSERT_EQ(ow < oh, portrait) << w << "x" << h << " -> " << ow << "x" << oh;
        }
    }
    EXPECT_GT(checked, 100000);
}
