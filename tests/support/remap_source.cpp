/*
 * Builds a virtual PulseAudio source by running pactl through a shell, and ties the loaded module
 * to the object's lifetime.
 */
#include "support/remap_source.h"

#include <cstdio>
#include <cstdlib>

namespace sorvane_test {

ScopedRemapSource::ScopedRemapSource(const std::string& master, const std::string& name,
                                     const std::string& description) {
    const std::string command = "pactl load-module module-remap-source source_name=" + name + " master=" + master +
                                " source_properties=device.description=" + description + " 2>/dev/null";
    if (FILE* out = popen(command.c_str(), "r")) {
        char line[64] = {};
        // On success pactl prints the new module's index, so "23\n" is kept as "23"; no output
        // leaves module_ empty and the destructor then unloads nothing.
        if (fgets(line, sizeof line, out)) module_ = std::string(line).substr(0, std::string(line).find('\n'));
        pclose(out);
    }
}

ScopedRemapSource::~ScopedRemapSource() {
    if (!module_.empty()) std::system(("pactl unload-module " + module_ + " >/dev/null 2>&1").c_str());
}

}  // namespace sorvane_test
