#pragma once
// The tool's own messages and lists, formatted as printf does, written as UTF-8 text
// (see WriteText in console.h: a Windows console gets the characters themselves).
#include <cstdio>

namespace sorvane_record {

[[gnu::format(printf, 2, 3)]] void Print(std::FILE* stream, const char* format, ...);

}  // namespace sorvane_record
