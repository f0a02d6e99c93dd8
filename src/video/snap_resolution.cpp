#include "video/snap_resolution.h"

#include <cstdlib>
#include <iterator>

namespace sorvane {
namespace {

struct Size {
    int32_t width, height;
};

// Widths rise with the index; the landscape heights do not (480 before 432), and the
// search walks by index, so the order matters.
constexpr Size kLandscape[] = {{320, 240},   {640, 480},   {768, 432},   {960, 540},   {1152, 648},
                               {1280, 720},  {1536, 864},  {1920, 1080}, {2560, 1440}, {3840, 2160}};
constexpr Size kPortrait[] = {{480, 640}, {540, 960}, {720, 1280}, {1080, 1920}, {1440, 2560}, {2160, 3840}};

// Distances start here; an image this far from every width matches none.
constexpr int64_t kNoMatch = 9999;

int64_t Distance(int32_t a, int32_t b) { return std::llabs(static_cast<int64_t>(a) - b); }

}  // namespace

int SnapToStandardResolution(int32_t width, int32_t height, int32_t* outWidth, int32_t* outHeight) {
    const bool portrait = width < height;
    const Size* table = portrait ? kPortrait : kLandscape;
    const int count = portrait ? static_cast<int>(std::size(kPortrait)) : static_cast<int>(std::size(kLandscape));
    if (width < table[0].width || height < table[0].height) return -1;

    int64_t best = kNoMatch;
    int k = -1;
    for (int i = 0; i < count; ++i) {
        const int64_t d = Distance(table[i].width, width);
        if (d < best) {
            best = d;
            k = i;
        }
    }
    if (k < 0)
        k = count - 1;  // far wider than every entry: the widest one fits
    else if (table[k].width > width)
        --k;

    int choice = k;
    for (int i = k; i >= 0; --i) {
        const int64_t d = Distance(table[i].height, height);
        if (d < best) {
            best = d;
            choice = i;
        }
    }
    while (table[choice].height > height) --choice;

    *outWidth = table[choice].width;
    *outHeight = table[choice].height;
    return 0;
}

}  // namespace sorvane
