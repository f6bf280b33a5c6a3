/*
 * Checks T_visca_unpacking_osd by classifying each message through `classify`, which hands the
 * function a text buffer of exactly the size its header asks for, prefilled with a marker. Each
 * result can then be checked for the returned item, the text written, whether a NUL follows it,
 * and whether buffer and length were left alone. Two tables drive the main tests: exact messages
 * whose items carry no text, and messages with their expected text and NUL. Further tests cover
 * camera address rewriting, broken two-form values, focus drive bytes, unknown messages and long
 * titles, using LogCapture to check what was logged.
 */
#include "libvisca/visca_osd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libvisca/visca_test_support.h"
#include "testing/log_capture.h"

namespace {

using visca_test::Bytes;
using visca_test::bytes;
using visca_test::hex;
using tessera_test::LogCapture;

// Any buffer byte the function does not write keeps this value, so it must differ from NUL and
// from every character an expected text contains.
constexpr char kUnwritten = '\x7E';

// One classification, with a text buffer exactly as large as the rule asks
// and filled with a marker, so that what was written (and a NUL after it)
// can be told from what was not.
struct Classified {
    // The item is overwritten by every call; -1 only shows that classify has not yet run.
    int item = -1;
    // Stays -99 unless the function stores a length, and no real length is negative, so it marks
    // "length not touched".
    int len = -99;
    Bytes message;
    std::string buffer;

    // A negative length reads as no text, so an untouched result compares equal to an empty
    // expected text.
    std::string text() const { return len < 0 ? std::string() : buffer.substr(0, static_cast<std::size_t>(len)); }
    // Reads the byte right after the text: a decimal text is at most 11 characters in a buffer of
    // at least kViscaOsdTextMin, and a title has n-6 bytes in an n-byte buffer, so the index stays
    // inside the buffer.
    bool nulAfterText() const { return len >= 0 && buffer[static_cast<std::size_t>(len)] == '\0'; }
    bool untouched() const
    {
        // Both conditions are needed: a call could store a length without writing any character,
        // or write characters without storing a length.
        return len == -99 && std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == kUnwritten; });
    }
};

Classified classify(const Bytes& message)
{
    Classified c;
    c.message = message;
    // The header's contract: max(size, kViscaOsdTextMin), so a 6-byte message gets 12 bytes and a
    // 206-byte title message gets 206.
    c.buffer.assign(std::max<std::size_t>(message.size(), kViscaOsdTextMin), kUnwritten);
    // The message is passed from the copy kept in the result, so a rewritten first byte can be
    // checked afterwards.
    c.item = T_visca_unpacking_osd(c.message.data(), static_cast<int>(c.message.size()), &c.buffer[0], &c.len);
    return c;
}

struct ExactCase {
    int item;
    std::string message;
};

// Item 0 is matched before every other rule; 55 and 56 must win over the zoom drive and zoom
// position rules that also fit them; 107 appears twice because its rule accepts any bytes between
// its prefix and FF.
const std::vector<ExactCase> kWithoutText = {
    {0, "81 01 04 83 03 FF"},
    {26, "81 09 04 39 FF"}, {27, "81 09 04 4E FF"}, {28, "81 09 04 33 FF"}, {29, "81 09 04 4B FF"},
    {30, "81 09 04 4A FF"}, {31, "81 09 04 4C FF"}, {32, "81 09 0A 01 25 FF"},
    {33, "81 09 0A 01 40 01 00 FF"}, {34, "81 09 0A 01 41 01 00 FF"}, {35, "81 09 0A 01 43 01 00 FF"},
    {36, "81 09 0A 01 42 01 00 FF"}, {37, "81 09 0A 01 44 01 00 FF"}, {38, "81 09 04 35 FF"},
    {39, "81 09 04 43 FF"}, {40, "81 09 04 44 FF"}, {41, "81 09 0A 04 12 FF"}, {42, "81 09 0A 04 13 FF"},
    {43, "81 09 0A 04 35 FF"}, {44, "81 09 04 61 FF"}, {45, "81 09 04 66 FF"},
    {46, "81 09 0A 01 33 00 FF"}, {47, "81 09 0A 04 04 FF"}, {48, "81 0D 08 01 03 FF"},
    {50, "81 01 04 A0 02 FF"}, {51, "81 01 04 A0 01 FF"}, {53, "81 09 0A 01 6E 01 00 FF"},
    {55, "81 01 04 07 00 FF"}, {56, "81 01 04 47 00 00 00 00 FF"}, {62, "81 09 00 02 FF"},
    {63, "81 09 04 47 FF"}, {67, "81 0B 01 01 FF"}, {68, "81 0B 01 02 FF"}, {70, "81 09 0A 04 14 FF"},
    {73, "81 09 04 AB FF"}, {74, "81 09 0A 01 01 FF"}, {77, "81 09 0A 01 65 01 00 FF"},
    {79, "81 0D 03 0F FF"}, {80, "81 0D 02 0F FF"}, {81, "81 0D 04 0F FF"}, {82, "81 0D 05 0F FF"},
    {84, "81 01 04 0B 02 FF"}, {85, "81 01 04 0B 03 FF"}, {86, "81 01 04 03 02 FF"},
    {87, "81 01 04 03 03 FF"}, {88, "81 01 04 04 02 FF"}, {89, "81 01 04 04 03 FF"},
    {91, "81 01 04 0A 02 FF"}, {92, "81 01 04 0A 03 FF"}, {93, "81 01 04 0C 02 FF"},
    {94, "81 01 04 0C 03 FF"}, {95, "81 01 04 0D 02 FF"}, {96, "81 01 04 0D 03 FF"},
    {97, "81 01 04 0E 02 FF"}, {98, "81 01 04 0E 03 FF"}, {101, "81 0D 06 0F FF"},
    {107, "81 0D 08 01 04 FF"}, {107, "81 0D 08 01 04 01 02 03 FF"}, {108, "81 09 04 38 FF"},
    {109, "81 09 04 48 FF"}, {112, "81 0B 07 03 02 FF"}, {113, "81 0B 07 03 03 FF"},
    {114, "81 0D 08 01 05 FF"},
};

TEST(ViscaOsd, ItemsWithoutTextLeaveTheTextAlone)
{
    for (const auto& c : kWithoutText) {
        const Classified r = classify(bytes(c.message));
        EXPECT_EQ(r.item, c.item) << c.message;
        EXPECT_TRUE(r.untouched()) << c.message;
    }
}

struct TextCase {
    std::string message;
    int item;
    std::string text;
    bool nul;  // a NUL follows the text
};

// Worked values: 4E 00 00 01 02 gives NB = (1<<4)|2 = 18; 53 01 02 03 04 gives the nibbles 0x1234
// = 4660, shown as its thousands and hundreds, 4600; 39 00 00 FF FF takes V = FF, the byte before
// the last, so 255. Only decimal texts are followed by a NUL.
const std::vector<TextCase> kWithText = {
    {"81 01 04 83 05 41 42 FF", 1, "AB", false},
    {"81 01 04 83 05 FF", 1, "", false},
    {"81 01 04 83 02 43 41 4D FF", 66, "CAM", false},
    {"81 01 04 39 03 FF", 2, "3", true},
    {"81 01 04 39 00 00 FF FF", 2, "255", true},
    {"81 01 04 4E 00 00 01 02 FF", 3, "18", false},
    {"81 01 04 33 12 FF", 4, "2", false},
    {"81 01 04 4B 00 00 00 0A FF", 5, "10", false},
    {"81 01 04 4A 00 00 02 01 FF", 6, "33", false},
    {"81 01 04 4C 00 00 0F 0F FF", 7, "255", false},
    {"81 0A 01 25 23 FF", 8, "3", false},
    {"81 0A 01 40 7B FF", 9, "123", false},
    {"81 0A 01 41 05 FF", 10, "005", false},
    {"81 0A 01 42 FF FF", 12, "255", false},
    {"81 0A 01 43 2A FF", 11, "042", false},
    {"81 0A 01 44 64 FF", 13, "100", false},
    {"81 01 04 35 EE FF", 14, "238", false},
    {"81 01 04 35 05 FF", 14, "5", false},
    {"81 01 04 35 0C FF", 14, "<", false},  // past "9" come the characters after it
    {"81 01 04 43 00 00 07 0F FF", 15, "127", false},
    {"81 01 04 44 00 00 01 02 FF", 16, "018", false},
    {"81 0A 01 12 C8 00", 17, "200", true},   // the closing byte is not looked at
    {"81 0A 01 12 0C 08 FF", 17, "200", true},
    {"81 0A 01 13 09 FF", 18, "9", true},
    {"81 0A 01 13 F1 F2 FF", 18, "18", true},
    {"81 0A 01 53 01 02 03 04 FF", 19, "4600", false},
    {"81 01 04 61 02 FF", 20, "2", false},
    {"81 01 04 61 03 FF", 20, "3", false},
    {"81 01 04 66 02 FF", 21, "2", false},
    {"81 01 04 66 03 FF", 21, "3", false},
    {"81 01 04 38 02 FF", 22, "0", false},
    {"81 01 04 38 03 FF", 23, "0", false},
    {"81 0A 01 33 04 FF", 24, "4", false},
    {"81 0A 01 04 07 FF", 25, "7", true},
    {"81 0A 01 04 C8 FF", 25, "200", true},
    {"81 0A 02 01 01 02 03 04 FF", 49, "1.2.3.4", false},
    {"81 0A 01 6E 01 01 FF", 52, "1", false},
    {"81 01 04 00 03 FF", 54, "3", false},
    {"81 01 04 07 25 FF", 57, "5", false},
    {"81 01 04 07 37 FF", 58, "7", false},
    {"81 01 04 07 02 FF", 58, "2", false},
    {"81 01 04 08 00 FF", 59, "0", false},
    {"81 01 04 08 03 FF", 60, "3", true},
    {"81 01 04 08 35 FF", 60, "53", true},
    {"81 01 04 08 02 FF", 61, "2", true},
    {"81 01 04 08 27 FF", 61, "39", true},
    {"81 01 04 47 01 02 03 04 FF", 64, "4660", true},
    {"81 01 04 62 13 FF", 65, "3", false},
    {"81 0A 01 14 02 FF", 69, "2", false},
    {"81 0B 03 01 FF", 71, "1", false},
    {"81 0B 02 04 05 FF", 72, "4", false},
    {"81 0E 01 02 FF", 75, "2", false},
    {"81 0E 02 00 00 01 02 03 04 05 06 FF", 76, "1193046", true},
    {"81 0E 02 07 0F 0F 0F 0F 0F 0F 0F FF", 76, "2147483647", true},
    {"81 0E 02 08 00 00 00 00 00 00 00 FF", 76, "-2147483648", true},
    {"81 0A 01 65 01 03 FF", 78, "3", false},
    {"81 0B 04 02 FF", 83, "2", false},
    {"81 01 04 4D 00 01 00 02 FF", 99, "258", true},
    {"81 01 04 4D 00 01 00 02 AA FF", 99, "258", true},
    {"81 0B 05 06 FF", 100, "6", false},
    {"81 0B 06 03 00", 102, "3", false},
    {"81 01 04 58 01 FF", 103, "1", false},
    {"81 01 04 AA 02 77", 104, "2", false},
    {"81 0B 07 01 05 FF", 105, "5", false},
    {"81 0E 03 01 01 02 FF", 106, "2", false},
    {"81 01 04 48 0F 0F 0F 0F FF", 110, "65535", true},
    {"81 0B 07 02 04 FF", 111, "4", false},
    {"81 0B 07 04 C8 FF", 115, "200", true},
};

TEST(ViscaOsd, ItemsWithTextShowTheValue)
{
    for (const auto& c : kWithText) {
        const Classified r = classify(bytes(c.message));
        EXPECT_EQ(r.item, c.item) << c.message;
        EXPECT_EQ(r.text(), c.text) << c.message;
        EXPECT_EQ(r.nulAfterText(), c.nul) << c.message;
    }
}

TEST(ViscaOsd, EveryCameraAddressReadsAsCameraOne)
{
    // Each address 82 to 87 is rewritten to 81 in the caller's own message, then classified like
    // camera one.
    for (unsigned char address = 0x82; address <= 0x87; ++address) {
        Bytes message = bytes("81 01 04 39 03 FF");
        message[0] = address;
        const Classified r = classify(message);
        EXPECT_EQ(r.item, 2);
        EXPECT_EQ(r.text(), "3");
        EXPECT_EQ(r.message[0], 0x81) << "the caller sees the rewritten address";
    }
    // Outside 82 to 87 the first byte is kept, and anything but 81 gives nothing before any rule
    // is tried.
    for (unsigned char address : {0x80, 0x88, 0x90, 0x01}) {
        Bytes message = bytes("81 01 04 39 03 FF");
        message[0] = address;
        const Classified r = classify(message);
        EXPECT_EQ(r.item, kViscaOsdNothing);
        EXPECT_EQ(r.message[0], address);
        EXPECT_TRUE(r.untouched());
    }
}

TEST(ViscaOsd, TwoFormValuesOfAWrongLengthAreBroken)
{
    // Item 17 is accepted without a closing FF, so even the bare 4-byte prefix counts as broken;
    // item 18 needs the FF, so 81 0A 01 13 FF (5 bytes) is broken too.
    for (const char* text : {"81 0A 01 12 01 02 03 FF", "81 0A 01 12 01", "81 0A 01 12",
                             "81 0A 01 13 FF", "81 0A 01 13 01 02 03 FF"}) {
        LogCapture log;
        const Classified r = classify(bytes(text));
        EXPECT_EQ(r.item, kViscaOsdNothing) << text;
        EXPECT_TRUE(r.untouched()) << text;
        EXPECT_TRUE(log.only("error", "cmd err!")) << text;
    }
    // Without its closing FF the second form is no broken message, only an
    // unknown one.
    LogCapture log;
    // Eight bytes, ending 04, fail item 18's FF check and fall through to the rule table, where
    // nothing matches.
    const Classified r = classify(bytes("81 0A 01 13 01 02 03 04"));
    EXPECT_EQ(r.item, kViscaOsdNothing);
    EXPECT_TRUE(r.untouched());
    EXPECT_TRUE(log.lines().empty());
}

TEST(ViscaOsd, FocusByteOutsideNearAndFarIsWrittenButNotShown)
{
    // focusStep writes the byte in decimal before deciding the item, so the text and its NUL are
    // present although 05 is neither near nor far.
    const Classified r = classify(bytes("81 01 04 08 05 FF"));
    EXPECT_EQ(r.item, kViscaOsdNothing);
    EXPECT_EQ(r.text(), "5");
    EXPECT_TRUE(r.nulAfterText());
}

TEST(ViscaOsd, UnknownMessagesShowNothing)
{
    // The empty message stops at the size check; 83 02 41 FF is 7 bytes, below item 66's minimum
    // of 8; the 81 0E 02 message has 11 bytes, below item 76's minimum of 12.
    for (const char* text : {"", "81", "81 FF", "81 01 04", "81 01 04 39", "81 01 04 39 03 FE",
                             "81 01 04 83 02 41 FF",        // a title needs two bytes
                             "81 0E 02 01 02 03 04 05 06 07 FF",  // eight nibbles needed
                             "81 01 04 4D 01 02 03 FF", "81 01 04 48 01 02 03 04 05 FF",
                             "81 0B 06 03", "81 0B 06 03 00 00", "81 0A 01 65 01 03 04 FF",
                             "81 09 04 39 00 FF", "81 01 04 99 FF"}) {
        LogCapture log;
        const Classified r = classify(bytes(text));
        EXPECT_EQ(r.item, kViscaOsdNothing) << text;
        EXPECT_TRUE(r.untouched()) << text;
        EXPECT_TRUE(log.lines().empty()) << text;
    }
    int len = -99;
    // A null message returns before the text writer is made, so the length is never stored.
    EXPECT_EQ(T_visca_unpacking_osd(nullptr, 6, nullptr, &len), kViscaOsdNothing);
    EXPECT_EQ(len, -99);
}

TEST(ViscaOsd, LongTitleFitsABufferAsLongAsTheMessage)
{
    // A 200-byte title is copied straight from the message, n-6 bytes, far beyond kViscaOsdTextMin
    // but within a buffer sized to the message.
    Bytes message = bytes("81 01 04 83 05");
    const std::string title(200, 'T');
    message.insert(message.end(), title.begin(), title.end());
    message.push_back(0xFF);
    const Classified r = classify(message);
    EXPECT_EQ(r.item, 1);
    EXPECT_EQ(r.text(), title);
}

}  // namespace
