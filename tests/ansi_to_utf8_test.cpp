// AnsiToUtf8 on Linux (platform layer): the host's text is UTF-8; valid
// text comes back unchanged up to its first NUL, each maximal invalid subpart is
// replaced by one U+FFFD (EF BF BD).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/ansi_to_utf8.h"

using sorvane::AnsiToUtf8;

namespace {

#define FFFD "\xEF\xBF\xBD"

// Bytes as hex, so a failure shows exactly what came back.
std::string Hex(std::string_view s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void ExpectConverts(std::string_view input, std::string_view expected) {
    const std::string got = AnsiToUtf8(input);
    EXPECT_EQ(Hex(got), Hex(expected)) << "input: " << Hex(input);
}

}  // namespace

TEST(AnsiToUtf8, EmptyGivesEmpty) {
    EXPECT_EQ(AnsiToUtf8(""), "");
    EXPECT_EQ(AnsiToUtf8(std::string_view()), "");
}

TEST(AnsiToUtf8, AsciiUnchanged) {
    ExpectConverts("Microphone (USB Audio Device)", "Microphone (USB Audio Device)");
    std::string all;
    for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
    ExpectConverts(all, all);
}

TEST(AnsiToUtf8, ValidMultibyteUnchanged) {
    ExpectConverts("h\xC3\xA9llo", "h\xC3\xA9llo");                          // U+00E9
    ExpectConverts("\xE9\xBA\xA6\xE5\x85\x8B\xE9\xA3\x8E", "\xE9\xBA\xA6\xE5\x85\x8B\xE9\xA3\x8E");  // 麦克风
    ExpectConverts("\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4");                  // U+1F3A4
    // The edges of the valid ranges.
    ExpectConverts("\xC2\x80", "\xC2\x80");                  // U+0080
    ExpectConverts("\xDF\xBF", "\xDF\xBF");                  // U+07FF
    ExpectConverts("\xE0\xA0\x80", "\xE0\xA0\x80");          // U+0800
    ExpectConverts("\xED\x9F\xBF", "\xED\x9F\xBF");          // U+D7FF, just below the surrogates
    ExpectConverts("\xEE\x80\x80", "\xEE\x80\x80");          // U+E000, just above them
    ExpectConverts("\xEF\xBF\xBD", "\xEF\xBF\xBD");          // U+FFFD itself
    ExpectConverts("\xEF\xBF\xBF", "\xEF\xBF\xBF");          // U+FFFF
    ExpectConverts("\xF0\x90\x80\x80", "\xF0\x90\x80\x80");  // U+10000
    ExpectConverts("\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF");  // U+10FFFF
}

TEST(AnsiToUtf8, CutAtTheFirstNul) {
    ExpectConverts(std::string_view("ab\0cd", 5), "ab");
    ExpectConverts(std::string_view("\0abc", 4), "");
    // What follows the NUL is not looked at, invalid or not.
    ExpectConverts(std::string_view("x\xC3\xA9\0\xFF\x80", 6), "x\xC3\xA9");
    // An invalid sequence before the NUL is still replaced.
    ExpectConverts(std::string_view("\xFF\0z", 3), FFFD);
}

TEST(AnsiToUtf8, LoneContinuationByte) {
    ExpectConverts("a\x80" "b", "a" FFFD "b");
    ExpectConverts("\xBF", FFFD);
    ExpectConverts("\x80\x80", FFFD FFFD);  // each one is its own maximal subpart
}

TEST(AnsiToUtf8, TruncatedSequenceAtTheEnd) {
    ExpectConverts("a\xC3", "a" FFFD);
    ExpectConverts("a\xE2\x82", "a" FFFD);          // E2 82 is one maximal subpart of E2 82 AC
    ExpectConverts("a\xF0\x9F\x8E", "a" FFFD);      // F0 9F 8E of F0 9F 8E A4
    ExpectConverts("\xE2", FFFD);
    ExpectConverts("\xF0\x9F", FFFD);
}

TEST(AnsiToUtf8, TruncatedSequenceInTheMiddle) {
    ExpectConverts("\xE2\x82" "A", FFFD "A");
    ExpectConverts("\xF0\x9F\x8E" "A", FFFD "A");
    ExpectConverts("\xC3\xC3\xA9", FFFD "\xC3\xA9");  // the second lead starts a valid sequence
    ExpectConverts("\xE2\x82\xE2\x82\xAC", FFFD "\xE2\x82\xAC");
}

TEST(AnsiToUtf8, Overlong) {
    ExpectConverts("\xC0\xAF", FFFD FFFD);          // C0 and C1 never start a sequence
    ExpectConverts("\xC1\xBF", FFFD FFFD);
    ExpectConverts("\xE0\x80\xAF", FFFD FFFD FFFD);  // E0 needs A0..BF next
    ExpectConverts("\xE0\x9F\xBF", FFFD FFFD FFFD);
    ExpectConverts("\xF0\x80\x80\xAF", FFFD FFFD FFFD FFFD);  // F0 needs 90..BF next
    ExpectConverts("\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD);
}

TEST(AnsiToUtf8, Surrogates) {
    ExpectConverts("\xED\xA0\x80", FFFD FFFD FFFD);  // U+D800
    ExpectConverts("\xED\xBF\xBF", FFFD FFFD FFFD);  // U+DFFF
    ExpectConverts("a\xED\xA0\x80" "b", "a" FFFD FFFD FFFD "b");
}

TEST(AnsiToUtf8, BytesThatNeverStartASequence) {
    ExpectConverts("\xF5", FFFD);
    ExpectConverts("\xF5\x80\x80\x80", FFFD FFFD FFFD FFFD);
    ExpectConverts("\xF8\x88\x80\x80\x80", FFFD FFFD FFFD FFFD FFFD);
    ExpectConverts("\xFE\xFF", FFFD FFFD);
}

TEST(AnsiToUtf8, AboveU10FFFF) {
    ExpectConverts("\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD);  // U+110000: F4 needs 80..8F next
    ExpectConverts("\xF4\xBF\xBF\xBF", FFFD FFFD FFFD FFFD);
    ExpectConverts("\xF7\xBF\xBF\xBF", FFFD FFFD FFFD FFFD);  // F7: not a lead byte at all
}

// The example of the Unicode Standard, section 3.9 (U+FFFD substitution of
// maximal subparts): 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
TEST(AnsiToUtf8, UnicodeStandardMaximalSubpartExample) {
    ExpectConverts("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   "\x61" FFFD FFFD FFFD "\x62" FFFD "\x63" FFFD FFFD "\x64");
}

TEST(AnsiToUtf8, ValidTextAroundInvalidBytesIsKept) {
    ExpectConverts("Mic \xE9\xBA\xA6\xFF\xE5\x85\x8B (2)", "Mic \xE9\xBA\xA6" FFFD "\xE5\x85\x8B (2)");
}
