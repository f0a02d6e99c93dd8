#pragma once
// The I/O of an output that no interrupt callback can bound: a pipe, a FIFO or a
// device. A write() there blocks in the kernel for as long as the reader takes
// nothing, so FFmpeg's own context runs on a writer thread of the output's, and each
// open, write, seek and close waits for it only while the interrupt callback allows,
// as a network write does. A reader that stalls then fails the write with
// AVERROR_EXIT; the writer is left to close the file and end once its write returns.
// The writer thread blocks SIGPIPE: a reader that exits fails the write with EPIPE.
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

namespace sorvane {

// Whether url's writes need such a writer: pipe: outputs and existing files other
// than regular ones (FIFOs, devices). A regular file, or a name not made yet, is
// written in place as before; so are network URLs, whose protocols ask the callback.
bool NeedsWriterThread(const std::string& url);

// Opens url for writing as avio_open2 does, through a writer thread; *pb is the
// output's context, whose writes are handed to it one at a time, each flushed out
// before it returns (what a reader or a crash sees stays as without the writer).
// `interrupt` bounds every wait; it must outlive the context's users.
int OpenWithWriterThread(AVIOContext** pb, const std::string& url, const AVIOInterruptCB& interrupt);

// Closes an output context of either kind and sets *pb to null. A writer that still
// hangs is left behind: it closes the file itself when its write returns.
int CloseOutputIo(AVIOContext** pb);

// After the process exit ended every other thread (and with none inside the muxer):
// pb's operations run on the calling thread from now on, taking no lock.
void WriteOnThisThread(AVIOContext* pb);

}  // namespace sorvane
