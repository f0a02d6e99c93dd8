#pragma once
// How the host's image is turned on its way into the video: Init's flag, kept as the
// VideoPart's flip and handed to the conversion.
#include <cstdint>

namespace sorvane {

enum ImageFlip : uint32_t { FlipNone = 0, FlipMirror = 1, FlipVertical = 2, FlipRotate180 = 3 };

// The window's rows are read from the last up.
inline bool RowsBottomUp(ImageFlip flip) { return flip == FlipVertical || flip == FlipRotate180; }
// Each row's pixels are read from the right.
inline bool ColumnsMirrored(ImageFlip flip) { return flip == FlipMirror || flip == FlipRotate180; }

}  // namespace sorvane
