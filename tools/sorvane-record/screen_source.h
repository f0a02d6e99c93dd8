#pragma once
// The screen as a picture source: an X display through FFmpeg's x11grab, or the
// Windows desktop through gdigrab, grabbed at the recording's frame rate.
#include <memory>
#include <string>

#include "image_source.h"
#include "options.h"

namespace sorvane_record {

// Opens the display the options name (--screen, --region) and sets the size to the
// screen's or the region's unless --size gave one. Null with a reason when the
// display cannot be opened or the region does not lie on it.
std::unique_ptr<ImageSource> OpenScreen(const Options& options, SourceFormat* format, std::string* error);

}  // namespace sorvane_record
