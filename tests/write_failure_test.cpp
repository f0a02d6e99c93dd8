// What a failed write of the output tells the host: the rule, case by case, and the
// ambiguous errors of a local file told apart by the room left on a real small disk
// (Wine's _write gives EINVAL for the write a full disk cut short, and ENOSPC only
// for the next one).
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "output/write_failure.h"
#include "platform/files.h"
#include "support/small_disk.h"

using namespace sorvane;
using namespace sorvane_test;

namespace {

constexpr int64_t kUnknown = -1;
constexpr int64_t kRoomy = int64_t{10} << 30;

struct MappingCase {
    const char* name;
    int error;
    OutputPlace place;
    int64_t freeBytes;
    RecordingStatus status;
};

class WriteFailureMappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(WriteFailureMappingTest, GivesTheStatusAHostActsOn) {
    const MappingCase& c = GetParam();
    EXPECT_EQ(static_cast<int>(WriteFailureStatusFor(c.error, c.place, c.freeBytes)), static_cast<int>(c.status));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailureMappingTest,
    ::testing::Values(
        MappingCase{"NoSpace", AVERROR(ENOSPC), OutputPlace::LocalFile, kRoomy, RecordingStatus::DiskFull},
        MappingCase{"Quota", AVERROR(EDQUOT), OutputPlace::LocalFile, kUnknown, RecordingStatus::DiskFull},
        // Ambiguous errors on a local file: the room left decides.
        MappingCase{"InvalidOnFullDisk", AVERROR(EINVAL), OutputPlace::LocalFile, 0, RecordingStatus::DiskFull},
        MappingCase{"InvalidOnAlmostFullDisk", AVERROR(EINVAL), OutputPlace::LocalFile, 4096,
                    RecordingStatus::DiskFull},
        MappingCase{"IoErrorOnFullDisk", AVERROR(EIO), OutputPlace::LocalFile, 0, RecordingStatus::DiskFull},
        MappingCase{"InvalidWithRoom", AVERROR(EINVAL), OutputPlace::LocalFile, kRoomy, RecordingStatus::OutputFailed},
        MappingCase{"InvalidJustAboveTheLimit", AVERROR(EINVAL), OutputPlace::LocalFile, kAlmostFullBytes,
                    RecordingStatus::OutputFailed},
        MappingCase{"InvalidRoomUnknown", AVERROR(EINVAL), OutputPlace::LocalFile, kUnknown,
                    RecordingStatus::OutputFailed},
        MappingCase{"IoErrorWithRoom", AVERROR(EIO), OutputPlace::LocalFile, kRoomy, RecordingStatus::OutputFailed},
        // Not a disk's error whatever the room: denied, or not a local file.
        MappingCase{"DeniedOnFullDisk", AVERROR(EACCES), OutputPlace::LocalFile, 0, RecordingStatus::OutputFailed},
        MappingCase{"InvalidOnPipe", AVERROR(EINVAL), OutputPlace::Pipe, 0, RecordingStatus::OutputFailed},
        // Readers and peers gone.
        MappingCase{"PipeReaderGone", AVERROR(EPIPE), OutputPlace::Pipe, kUnknown, RecordingStatus::OutputLost},
        MappingCase{"PeerReset", AVERROR(ECONNRESET), OutputPlace::Network, kUnknown, RecordingStatus::OutputLost},
        MappingCase{"NetworkIoError", AVERROR(EIO), OutputPlace::Network, kUnknown, RecordingStatus::OutputLost},
        MappingCase{"NetworkEnd", AVERROR_EOF, OutputPlace::Network, kUnknown, RecordingStatus::OutputLost},
        MappingCase{"PipeIoError", AVERROR(EIO), OutputPlace::Pipe, kUnknown, RecordingStatus::OutputFailed},
        // The watch ended a wait: the peer or the reader took nothing in time.
        MappingCase{"PeerStalled", AVERROR_EXIT, OutputPlace::Network, kUnknown, RecordingStatus::OutputLost},
        MappingCase{"PipeReaderStalled", AVERROR_EXIT, OutputPlace::Pipe, kUnknown, RecordingStatus::OutputLost}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes zeros to path until the file system refuses.
void FillUp(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const std::vector<char> block(64 * 1024, 0);
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
}

TEST(WriteFailureOnASmallDisk, AnAmbiguousErrorIsADiskFullOnlyWhenNoRoomIsLeft) {
    SmallDisk disk("2m");
    ASSERT_TRUE(disk.mounted()) << "mount -t tmpfs (the tests run as root): " << disk.error();
    const std::string output = disk.File("clip.mkv");
    // With room: the error means what it says.
    EXPECT_GT(FreeBytesAt(output), kAlmostFullBytes);
    for (const int error : {AVERROR(EINVAL), AVERROR(EIO)}) {
        EXPECT_EQ(static_cast<int>(WriteFailureStatus(error, output)), static_cast<int>(RecordingStatus::OutputFailed));
        EXPECT_EQ(static_cast<int>(WriteFailureStatus(error, "file:" + output)),
                  static_cast<int>(RecordingStatus::OutputFailed));
    }
    FillUp(disk.File("filler"));
    EXPECT_LT(FreeBytesAt(output), kAlmostFullBytes);
    // The output itself may exist or not yet: either way its file system is full.
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "output exists" : "output not made yet");
        if (exists) std::ofstream(output, std::ios::binary).put('x');
        for (const int error : {AVERROR(EINVAL), AVERROR(EIO)}) {
            EXPECT_EQ(static_cast<int>(WriteFailureStatus(error, output)), static_cast<int>(RecordingStatus::DiskFull));
            EXPECT_EQ(static_cast<int>(WriteFailureStatus(error, "file:" + output)),
                      static_cast<int>(RecordingStatus::DiskFull));
        }
        EXPECT_EQ(static_cast<int>(WriteFailureStatus(AVERROR(EACCES), output)),
                  static_cast<int>(RecordingStatus::OutputFailed));
    }
}

}  // namespace
