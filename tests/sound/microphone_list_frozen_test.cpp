// GetMicrophoneList while the sound server is frozen (SIGSTOP): FFmpeg's pulse listing
// waits on the server without a bound, so the export gives up after its own bound with
// a message, and lists again once the server answers.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "sorvane.h"
#include "support/recording_helpers.h"
#include "support/frozen_server.h"
#include "support/sound_server.h"

using namespace sorvane_test;
using namespace std::chrono_literals;

namespace {

TEST(FrozenSoundServer, GetMicrophoneListGivesUpWithAMessageAndListsAgainAfter) {
    const pid_t pid = SoundServerPid();
    ASSERT_GT(pid, 0) << "no pid file of the private sound server";
    SetLogCallback(LogLines::Callback);
    FrozenServer server(pid);
    server.Freeze();
    ASSERT_TRUE(server.frozen());
    auto listing = std::async(std::launch::async, [] {
        int32_t length = 0;
        return GetMicrophoneList(nullptr, &length);
    });
    // Its bound is 10 s; a listing that hangs is not waited for beyond 20.
    const bool returned = listing.wait_for(20s) == std::future_status::ready;
    server.Thaw();
    ASSERT_TRUE(returned) << "GetMicrophoneList hangs on a frozen server";
    EXPECT_EQ(listing.get(), -1);
    const std::vector<std::string> lines = LogLines::Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GetMicrophoneList: the sound system gave no answer within 10 s"),
              lines.end());
    SetLogCallback(nullptr);

    // Answering again, the server's sources are listed as before.
    std::vector<char> buffer(65536);
    int32_t length = static_cast<int32_t>(buffer.size());
    const int32_t count = GetMicrophoneList(buffer.data(), &length);
    EXPECT_GT(count, 0);
    ASSERT_GT(length, 0);
    EXPECT_NE(std::string(buffer.data(), static_cast<size_t>(length)).find("Sine source at 440 Hz"),
              std::string::npos);
}

}  // namespace
