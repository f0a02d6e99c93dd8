// A host that crashes inside the library: after a valid Init it hands SendImg an
// address that maps nothing, so the fault happens while the library copies the image.
// scripts/check-windows-debug runs it under Wine's debugger and reads the backtrace.
//
//   sorvane-wine-crash-host NAME.EXT
//
// Prints "init-result 1" before the faulting call; never returns normally after it.
#include <cstdint>
#include <cstdio>

#include "sorvane.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME.EXT\n", argv[0]);
        return 2;
    }
    const bool ok = Init(argv[1], 640, 480, 4, 0, 30, "", false);
    std::printf("init-result %d\n", ok ? 1 : 0);
    std::fflush(stdout);
    if (!ok) return 1;
    // Low addresses are never mapped on Windows: reading one is an access violation.
    const auto* unmapped = reinterpret_cast<const unsigned char*>(std::uintptr_t{0x100});
    SendImg(unmapped);
    std::printf("returned\n");
    return 3;
}
