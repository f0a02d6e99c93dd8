#pragma once

namespace sorvane_record {

// Prints the library's microphones on standard output: a numbered table for a
// person at a terminal, else one name per line, as --mic takes it, for scripts.
// 0 when listed (none is a list too), 3 when the library or its text failed.
int ListMicrophones(bool table);

}  // namespace sorvane_record
