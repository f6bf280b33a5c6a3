/*
 * Tests the VISCA parser table by table: every known inquiry and command is fed in for several
 * camera addresses, and its function id and value are checked. Lists of refused messages check
 * both the -1 result and the single log line captured by LogCapture. The framing tests go through
 * unpack, which sizes the output buffer to the input so that an overrun shows under a sanitizer.
 * They also preset g_has_over_ip_header and g_visca_sn with setFraming, to see which globals each
 * path changes. Tests that leave the framing flag at 1 reset it before they end.
 */
#include "libvisca/visca_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libvisca/unpacking.h"
#include "libvisca/visca_test_support.h"
#include "testing/log_capture.h"

namespace {

using visca_test::Bytes;
using visca_test::bytes;
using visca_test::hex;
using tessera_test::LogCapture;

// The exact texts the parser logs at info level; log.only checks that such a text is the single
// line captured.
const std::string kNotInquiry = "it is not an inquiry command or not support!";
const std::string kNotCommand = "it is not a control command or not support!";

struct InquiryCase {
    std::string message;
    int func_id;
};

// Every inquiry the camera answers, written for camera 1.
const std::vector<InquiryCase> kInquiries = {
    {"81 09 04 4F FF", 33}, {"81 09 11 7A FF", 34}, {"81 09 04 A2 FF", 35}, {"81 09 04 A1 FF", 36},
    {"81 09 04 42 FF", 37}, {"81 09 04 44 FF", 7},  {"81 09 04 43 FF", 6},  {"81 09 04 35 FF", 39},
    {"81 09 04 4C FF", 8},  {"81 09 04 66 FF", 45}, {"81 09 04 61 FF", 46}, {"81 09 04 33 FF", 1},
    {"81 09 04 47 FF", 47}, {"81 09 06 12 FF", 30}, {"81 09 06 26 FF", 48}, {"81 09 04 48 FF", 49},
    {"81 09 06 06 FF", 97}, {"81 09 7E 7E EE FF", 109}, {"81 09 04 4B FF", 3}, {"81 09 04 4A FF", 4},
    {"81 09 04 4D FF", 18},
};

// Rewrites the address byte to each value from 0x81 to 0x87, so that rows written for camera 1
// must match every camera: 21 inquiries times 7 addresses gives 147 checks.
TEST(ViscaInquiry, RecognisesEveryInquiryForEveryCameraAddress)
{
    for (const auto& c : kInquiries) {
        for (unsigned char address = 0x81; address <= 0x87; ++address) {
            Bytes message = bytes(c.message);
            message[0] = address;
            EXPECT_EQ(t_visca_tcp_unpacking(message.data(), static_cast<int>(message.size())), c.func_id)
                << hex(message);
        }
    }
}

TEST(ViscaInquiry, RefusesOtherAddressesAndIncompleteOrLongerMessages)
{
    // Each text must give -1 and log exactly the not-an-inquiry line, so a refusal by some other
    // path would show.
    const std::vector<std::string> refused = {
        "88 09 04 4F FF",           // broadcast address range, not a camera
        "80 09 04 4F FF",
        "90 09 04 4F FF",           // an answer, not a request
        "81 09 04 4F",              // cut before its end
        "81 09 04",
        "81",
        "81 09 04 4F FF 00",        // padded after its end
        "81 09 04 4F FF 00 00 00",
        "81 09 7E 7E EE FF 00 00 00",  // longer than any inquiry
        "81 09 04 4F FE",           // wrong end byte
        "81 01 04 4F FF",           // a command, not an inquiry
        "81 09 04 99 FF",
    };
    for (const auto& text : refused) {
        LogCapture log;
        const Bytes message = bytes(text);
        EXPECT_EQ(t_visca_tcp_unpacking(message.data(), static_cast<int>(message.size())), -1) << text;
        EXPECT_TRUE(log.only("info", kNotInquiry)) << text;
    }
    // Null data and zero size are both refused before any byte is read; each call logs one line,
    // hence the count of 2.
    LogCapture log;
    const unsigned char one = 0x81;
    // A valid byte passed with size 0 shows that size, not the buffer, bounds the read.
    EXPECT_EQ(t_visca_tcp_unpacking(&one, 0), -1);
    EXPECT_EQ(t_visca_tcp_unpacking(nullptr, 5), -1);
    EXPECT_EQ(log.lines().size(), 2u);
}

// One received datagram taken apart, with an output buffer no larger than
// the rule asks, so that a write past it shows under the sanitizer.
struct Unpacked {
    int result = 0;
    // -99 marks that out_len was never written, which the broken-frame test relies on.
    int len = -99;
    Bytes out;
};

Unpacked unpack(const Bytes& received)
{
    Unpacked u;
    // Filled with A7 so that bytes the parser leaves untouched stand out; its size equals the
    // input, the most the header's rule allows.
    u.out.assign(received.size(), 0xA7);
    u.result = t_visca_unpacking(received.data(), static_cast<int>(received.size()), u.out.data(), &u.len);
    // Trimmed to the reported length, but left at full size while len is still -99.
    if (u.len >= 0)
        u.out.resize(static_cast<std::size_t>(u.len));
    return u;
}

// Presets both globals so a test can see whether a call overwrote them; sequence must give as many
// bytes as g_visca_sn holds, which is four in these tests.
void setFraming(int over, const char* sequence)
{
    g_has_over_ip_header = over;
    const Bytes sn = bytes(sequence);
    std::memcpy(g_visca_sn, sn.data(), sizeof g_visca_sn);
}

std::string sequence()
{
    return hex(g_visca_sn, sizeof g_visca_sn);
}

TEST(ViscaUnpacking, BareMessagePassesThroughAndClearsTheFraming)
{
    // The flag is set to 1 first, so the 0 afterwards proves that the bare path cleared it.
    setFraming(1, "01 02 03 04");
    const Unpacked u = unpack(bytes("83 09 04 4F FF"));
    EXPECT_EQ(u.result, 33);
    EXPECT_EQ(hex(u.out), "83 09 04 4F FF");
    EXPECT_EQ(g_has_over_ip_header, 0);
    // The sequence number is the framed messages' own; a bare one leaves it.
    EXPECT_EQ(sequence(), "01 02 03 04");

    LogCapture log;
    // 88 still goes the bare way, since only the high nibble is checked there; the inquiry lookup
    // then refuses the address, and the bytes are still copied.
    const Unpacked other = unpack(bytes("88 09 04 4F FF"));
    EXPECT_EQ(other.result, -1);
    EXPECT_EQ(hex(other.out), "88 09 04 4F FF");
    EXPECT_TRUE(log.only("info", kNotInquiry));
}

TEST(ViscaUnpacking, FramedMessageLeavesItsPayloadAndKeepsTheSequenceNumber)
{
    setFraming(0, "00 00 00 00");
    // Header 01 10, length 00 05, sequence 00 00 00 07: 5 + 8 = 13 bytes received, so the frame is
    // accepted, and the payload 81 09 04 47 FF gives id 47.
    const Unpacked u = unpack(bytes("01 10 00 05 00 00 00 07 81 09 04 47 FF"));
    EXPECT_EQ(u.result, 47);
    EXPECT_EQ(u.len, 5);
    EXPECT_EQ(hex(u.out), "81 09 04 47 FF");
    EXPECT_EQ(g_has_over_ip_header, 1);
    EXPECT_EQ(sequence(), "00 00 00 07");

    // The payload type is not looked at; a payload that is no inquiry still
    // sets the framing for the error answer.
    setFraming(0, "00 00 00 00");
    // The high nibble of FF is F, so this is read as a frame, and a length of 6 plus 8 matches its
    // 14 bytes.
    const Unpacked command = unpack(bytes("FF EE 00 06 A1 B2 C3 D4 81 01 04 39 02 FF"));
    EXPECT_EQ(command.result, -1);
    EXPECT_EQ(hex(command.out), "81 01 04 39 02 FF");
    EXPECT_EQ(g_has_over_ip_header, 1);
    EXPECT_EQ(sequence(), "A1 B2 C3 D4");
}

TEST(ViscaUnpacking, ControlMessageOfOneByte)
{
    setFraming(0, "00 00 00 00");
    // Length 1 + 8 = 9 bytes with payload 01 gives -3, while the sequence number is still taken
    // and the framing flag still set.
    const Unpacked u = unpack(bytes("02 00 00 01 00 00 00 09 01"));
    EXPECT_EQ(u.result, -3);
    EXPECT_EQ(hex(u.out), "01");
    EXPECT_EQ(g_has_over_ip_header, 1);
    EXPECT_EQ(sequence(), "00 00 00 09");

    // Any other single byte is taken for a (broken) VISCA message.
    EXPECT_EQ(unpack(bytes("02 00 00 01 00 00 00 09 02")).result, -1);
}

TEST(ViscaUnpacking, BrokenFramesAreRefusedWithoutTouchingTheFraming)
{
    // The first three frames are 13 bytes long but announce 6, 4 and 0x0105 = 261; the remaining
    // inputs are 8 bytes or fewer and fail the size check.
    const std::vector<std::string> broken = {
        "01 10 00 06 00 00 00 07 81 09 04 47 FF",     // announces 6, carries 5
        "01 10 00 04 00 00 00 07 81 09 04 47 FF",     // announces 4, carries 5
        "01 10 01 05 00 00 00 07 81 09 04 47 FF",     // the high length byte counts
        "01 10 00 00 00 00 00 07",                    // header only
        "01 10 00 05 00 00 00",                       // not even a header
        "01",
        "",
    };
    for (const auto& text : broken) {
        // Reset before each case so that any write by the parser would show.
        setFraming(0, "55 55 55 55");
        LogCapture log;
        const Unpacked u = unpack(bytes(text));
        EXPECT_EQ(u.result, -4) << text;
        // len still at -99 proves out_len is not written for a broken frame.
        EXPECT_EQ(u.len, -99) << text;
        EXPECT_EQ(g_has_over_ip_header, 0) << text;
        EXPECT_EQ(sequence(), "55 55 55 55") << text;
        EXPECT_TRUE(log.only("error", "t_visca_unpacking fail!")) << text;
    }
}

TEST(ViscaUnpacking, PayloadMayBeTakenApartInPlace)
{
    // Input and output are the same buffer; the parser's memmove makes the overlapping eight-byte
    // shift well defined.
    Bytes buffer = bytes("01 10 00 05 0A 0B 0C 0D 81 09 06 12 FF");
    int len = 0;
    EXPECT_EQ(t_visca_unpacking(buffer.data(), static_cast<int>(buffer.size()), buffer.data(), &len), 30);
    EXPECT_EQ(hex(buffer.data(), static_cast<std::size_t>(len)), "81 09 06 12 FF");
    EXPECT_EQ(sequence(), "0A 0B 0C 0D");
    // Restores the global so later tests do not start framed.
    g_has_over_ip_header = 0;
}

struct CommandCase {
    std::string message;
    int func_id;
    int value;
};

// One message for every command the camera recognises, with values that
// show which bytes were read and how.
const std::vector<CommandCase> kCommands = {
    {"81 01 04 33 02 FF", 1, 0x02},
    {"81 01 04 0D 02 FF", 89, 2},
    {"81 01 04 03 03 FF", 90, 0x03},
    {"81 01 04 04 00 FF", 91, 0x00},
    {"81 01 04 0B 02 FF", 92, 0x02},
    {"81 01 04 0A 03 FF", 93, 0x03},
    {"81 01 04 0C 02 FF", 94, 0x02},
    {"81 01 04 0E 03 FF", 95, 0x03},
    {"81 01 06 06 10 FF", 96, 0x10},
    {"81 01 06 01 05 07 03 01 FF", 21, 0x0507},
    {"81 01 06 01 05 07 03 02 FF", 22, 0x0507},
    {"81 01 06 01 18 14 01 03 FF", 19, 0x1814},
    {"81 01 06 01 01 02 02 03 FF", 20, 0x0102},
    {"81 01 06 01 01 02 01 01 FF", 23, 0x0102},
    {"81 01 06 01 01 02 01 02 FF", 24, 0x0102},
    {"81 01 06 01 01 02 02 01 FF", 25, 0x0102},
    {"81 01 06 01 01 02 02 02 FF", 26, 0x0102},
    {"81 01 06 01 00 00 03 03 FF", 29, 0x0000},
    {"81 01 06 04 FF", 28, 0},
    {"81 01 06 05 FF", 27, 0},
    {"81 01 04 07 00 FF", 12, 0x00},
    {"81 01 04 07 27 FF", 12, 0x27},
    {"81 01 04 07 35 FF", 12, 0x35},
    {"81 01 04 66 02 FF", 45, 0x02},
    {"81 01 04 61 03 FF", 46, 0x03},
    {"81 01 04 43 00 00 01 80 FF", 6, 0x0180},
    {"81 01 04 44 00 00 FF 01 FF", 7, 0xFF01},
    {"81 0A 01 44 01 07 FF", 37, 0x07},
    {"81 01 04 A1 00 00 00 32 FF", 36, 0x0032},
    {"81 01 04 4F 00 00 00 0E FF", 33, 0x0E},
    {"81 01 04 A2 00 00 12 34 FF", 35, 0x1234},
    {"81 01 04 35 05 FF", 39, 0x05},
    {"81 01 04 08 2F FF", 65, 0x2F},
    {"81 01 04 3F 01 7F FF", 58, 0x7F},
    {"81 01 04 3F 02 09 FF", 55, 0x09},
    {"81 01 04 3F 00 00 FF", 57, 0x00},
    {"81 01 04 38 02 FF", 66, 0},
    {"81 01 04 38 03 FF", 67, 0},
    {"81 01 04 47 01 02 03 04 FF", 76, 0x1234},
    {"81 01 04 47 F1 E2 D3 C4 FF", 76, 0x1234},  // only the low nibbles count
    {"81 01 06 02 03 05 01 02 03 04 05 06 07 08 FF", 30, 0x12345678},
    {"81 01 06 02 18 14 0F 0F 0F 0F 0F 0F 0F 0E FF", 30, -2},  // the 32 bits come back as they are
    {"81 01 04 39 02 FF", 0, 0x02},
    {"81 01 04 4B 00 00 0A 0B FF", 111, 0x00AB},
    {"81 01 04 4A 01 00 00 00 FF", 112, 0x1000},
    {"81 01 04 4C 00 00 00 0F FF", 113, 0x000F},
    {"81 01 04 4D 0F 0F 0F 0F FF", 114, 0xFFFF},
};

// Addresses 81, 84 and 87 cover both ends of the camera range and one point between; each case
// checks both the returned value and the stored id.
TEST(ViscaCommand, RecognisesEveryCommandAndReadsItsValue)
{
    for (const auto& c : kCommands) {
        for (unsigned char address : {0x81, 0x84, 0x87}) {
            Bytes message = bytes(c.message);
            message[0] = address;
            int func_id = -99;
            EXPECT_EQ(t_visca_unpacking_command(message.data(), static_cast<int>(message.size()), &func_id),
                      c.value)
                << hex(message);
            EXPECT_EQ(func_id, c.func_id) << hex(message);
        }
    }
}

TEST(ViscaCommand, AValueOfMinusOneIsToldApartByItsFunctionId)
{
    // Eight F nibbles decode to 0xFFFFFFFF, which the int result carries as -1; only func_id, set
    // to VISCA_PT_ABSOLUTE, shows that the message was matched.
    const Bytes message = bytes("81 01 06 02 01 01 0F 0F 0F 0F 0F 0F 0F 0F FF");
    int func_id = -99;
    EXPECT_EQ(t_visca_unpacking_command(message.data(), static_cast<int>(message.size()), &func_id), -1);
    EXPECT_EQ(func_id, VISCA_PT_ABSOLUTE);
}

TEST(ViscaCommand, UnknownCommandsGiveNotSupported)
{
    // Each text fails only the check its comment names: 81 01 06 01 05 07 03 04 FF has the
    // pan-tilt length, but no row has the suffix 03 04 FF.
    const std::vector<std::string> unknown = {
        "81 01 04 39 02 FE",                 // wrong end byte
        "81 01 04 39 02 03 FF",              // one value byte too many
        "81 01 04 39 FF",                    // value missing
        "88 01 04 39 02 FF",                 // not a camera address
        "80 01 04 39 02 FF",
        "81 01 06 01 05 07 03 04 FF",        // no such pan-tilt direction
        "81 01 04 43 01 00 01 02 FF",        // the zero bytes of the prefix count
        "81 01 06 02 03 05 01 02 03 04 05 06 07 FF",
        "81 09 04 4F FF",                    // an inquiry
        "81 01 04 99 01 FF",
        "81",
        "",
    };
    for (const auto& text : unknown) {
        LogCapture log;
        const Bytes message = bytes(text);
        int func_id = -99;
        EXPECT_EQ(t_visca_unpacking_command(message.data(), static_cast<int>(message.size()), &func_id), -1)
            << text;
        EXPECT_EQ(func_id, VISCA_NOT_SUPPORTED) << text;
        EXPECT_TRUE(log.only("info", kNotCommand)) << text;
    }
    // Null data is refused without a read, yet func_id is still set.
    int func_id = -99;
    EXPECT_EQ(t_visca_unpacking_command(nullptr, 6, &func_id), -1);
    EXPECT_EQ(func_id, VISCA_NOT_SUPPORTED);
}

// The parser's function id is the packers' numbering: an inquiry taken apart
// is answered in the form its id stands for, framed as it came.
TEST(ViscaUnpacking, AnswerGoesBackFramedLikeTheInquiry)
{
    // The expected frame carries this request's sequence 00 00 12 34, so the test passes only if
    // the packers use what unpacking stored.
    const Unpacked u = unpack(bytes("01 10 00 05 00 00 12 34 81 09 04 4D FF"));
    ASSERT_EQ(u.result, VISCA_BRIGHT_POSITION);
    // Buffers are sized to kViscaMaxMessage, and the framed one has room for the 8-byte header as
    // well.
    unsigned char reply[kViscaMaxMessage];
    int replyLen = 0;
    T_visca_packing_inquiry_reply(u.result, 0x0A, reply, &replyLen);
    unsigned char framed[kViscaMaxMessage + kViscaIpHeaderSize];
    int framedLen = 0;
    T_visca_packing_over_ip_header_visca(reply, replyLen, framed, &framedLen);
    // Expected: type 01 11, length 00 07, the request's sequence, then the seven-byte answer for
    // value 0x0A.
    EXPECT_EQ(hex(framed, static_cast<std::size_t>(framedLen)),
              "01 11 00 07 00 00 12 34 90 50 00 00 00 0A FF");
    // Clears the flag that the unpacking set.
    g_has_over_ip_header = 0;
}

}  // namespace
