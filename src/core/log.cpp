#include "core/log.h"

#include <cstdarg>
#include <cstdio>

namespace sorvane {

void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    // A host that redirects stdout to a file or pipe still sees each message as it happens.
    fflush(stdout);
}

}  // namespace sorvane
