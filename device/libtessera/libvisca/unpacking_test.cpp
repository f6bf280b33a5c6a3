/*
 * Checks every packer byte for byte. Each call gets a fresh 128-byte buffer filled with a marker
 * and a length preset to -99. A message is compared as hex text, and any write past it, or any
 * write by a call that should build nothing, shows as a changed marker or length. Error paths are
 * checked through the lines LogCapture collects. The over-IP tests write the shared globals
 * g_visca_sn and g_has_over_ip_header and set the flag back to 0 before they end.
 */
#include "libvisca/unpacking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base64/base64.h"
#include "testing/log_capture.h"

namespace {

using tessera_test::LogCapture;

using Bytes = std::vector<unsigned char>;

// Every buffer byte starts as this; untouchedFrom looks for it past the message.
constexpr unsigned char kUnwritten = 0xA7;
// Larger than the longest message, 95 bytes for the stream image, and than a 21-byte message with
// an 8-byte header.
constexpr std::size_t kBufferSize = 128;

// The outcome of one packer call on a buffer pre-filled with a marker.
struct Packed {
    int result = 0;
    // -99 means the packer never stored a length; message() then returns no bytes.
    int len = -99;
    Bytes buffer = Bytes(kBufferSize, kUnwritten);

    Bytes message() const { return len < 0 ? Bytes{} : Bytes(buffer.begin(), buffer.begin() + len); }
    // Nothing written after the message.
    bool untouchedFrom(std::size_t from) const
    {
        // from counts from the buffer start, so passing len checks everything after the message
        // and passing 0 checks the whole buffer.
        return std::all_of(buffer.begin() + static_cast<long>(from), buffer.end(),
                           [](unsigned char b) { return b == kUnwritten; });
    }
};

// Each helper call builds into its own fresh Packed, so no call sees another's bytes.
Packed command(int id, uint32_t value)
{
    Packed p;
    p.result = T_visca_packing_command(id, value, p.buffer.data(), &p.len);
    return p;
}

Packed inquiryReply(int id, uint32_t value)
{
    Packed p;
    p.result = T_visca_packing_inquiry_reply(id, value, p.buffer.data(), &p.len);
    return p;
}

Packed ext(int id, const void* record, int size)
{
    Packed p;
    p.result = T_visca_packing_command_ext(id, record, size, p.buffer.data(), &p.len);
    return p;
}

// "%02X " is three characters plus the NUL, which fits part; the trailing space is dropped, and an
// empty input gives an empty string.
std::string hex(const Bytes& bytes)
{
    std::string text;
    char part[4];
    for (unsigned char b : bytes) {
        std::snprintf(part, sizeof part, "%02X ", b);
        text += part;
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

// Every nibble, byte and seven-bit field of this value differs from the
// others, and bits 7 and 15 are set, so each placeholder shows which part of
// the value it took.
constexpr uint32_t kValue = 0x9ABCDEF1;

// Ids that share one expected message, written as uppercase hex bytes with single spaces.
struct Row {
    std::vector<int> ids;
    std::string message;
};

// The command forms, written out for kValue.
const std::vector<Row> kCommandRows = {
    {{0, 1, 5, 45, 46, 50, 79, 99}, "90 50 01 FF"},
    {{2, 3, 4, 8, 40, 41}, "90 50 00 00 0F 01 FF"},
    {{11}, "81 01 04 07 31 FF"},
    {{12}, "81 01 04 07 21 FF"},
    {{13}, "81 01 04 07 00 FF"},
    {{19}, "81 01 06 01 5E 71 01 03 FF"},
    {{20}, "81 01 06 01 5E 71 02 03 FF"},
    {{21}, "81 01 06 01 5E 71 03 01 FF"},
    {{22}, "81 01 06 01 5E 71 03 02 FF"},
    {{23}, "81 01 06 01 5E 71 01 01 FF"},
    {{24}, "81 01 06 01 5E 71 01 02 FF"},
    {{25}, "81 01 06 01 5E 71 02 01 FF"},
    {{26}, "81 01 06 01 5E 71 02 02 FF"},
    {{29}, "81 01 06 01 5E 71 03 03 FF"},
    {{27}, "81 01 06 05 FF"},
    {{28}, "81 01 06 04 FF"},
    {{30}, "81 01 06 02 03 05 09 0A 0B 0C 0D 0E 0F 01 FF"},
    {{31}, "81 01 06 03 03 05 09 0A 0B 0C 0D 0E 0F 01 FF"},
    {{33, 34, 35, 36, 37, 39, 42, 43, 51, 59, 68, 107}, "90 50 F1 FF"},
    {{44, 47, 108}, "90 50 0D 0E 0F 01 FF"},
    {{52}, "90 50 32 32 32 2E 32 34 31 00 FF"},  // "222.241"
    {{53, 57}, "81 01 04 3F 00 F1 FF"},
    {{54, 58}, "81 01 04 3F 01 F1 FF"},
    {{55}, "81 01 04 3F 02 F1 FF"},
    {{56}, "81 01 04 3F 04 00 FF"},
    {{61}, "90 50 00 00 0F 01 0D 0E 00 FF"},
    {{66, 105}, "81 0C 09 01 07 02 FF"},
    {{67, 106}, "81 0C 09 01 07 03 FF"},
    {{69}, "90 50 09 0A 0B 0C 0D 0E 0F 01 FF"},
    {{70}, "81 0C 01 F1 FF"},
    {{71}, "81 0E 01 0F FF"},
    {{72}, "81 0C 02 01 FF"},
    {{73}, "81 0C 03 00 FF"},
    {{74}, "90 50 71 FF"},
    {{75}, "81 0C 04 00 00 FF"},
    {{76}, "81 0C 05 0D 0E 0F 01 FF"},
    {{77}, "81 0E 02 0F FF"},
    {{78}, "81 0C 06 09 0A 0B 0C 0D 0E 0F 01 FF"},
    {{88}, "81 0C 07 71 FF"},
    {{96}, "81 01 06 06 71 FF"},
    {{98}, "81 0C 09 01 01 01 FF"},
    {{101}, "81 0C 09 01 05 71 FF"},
    {{102}, "81 0E 03 01 01 0F FF"},
    {{103}, "81 0C 09 01 06 01 FF"},
    {{116}, "81 0C 09 01 08 01 FF"},
    {{1019}, "81 0C 08 9A BC DE F1 01 03 FF"},
    {{1020}, "81 0C 08 9A BC DE F1 02 03 FF"},
    {{1021}, "81 0C 08 9A BC DE F1 03 01 FF"},
    {{1022}, "81 0C 08 9A BC DE F1 03 02 FF"},
    {{1023}, "81 0C 08 9A BC DE F1 01 01 FF"},
    {{1024}, "81 0C 08 9A BC DE F1 01 02 FF"},
    {{1025}, "81 0C 08 9A BC DE F1 02 01 FF"},
    {{1026}, "81 0C 08 9A BC DE F1 02 02 FF"},
    {{1029}, "81 0C 08 9A BC DE F1 03 03 FF"},
};

// The union of the rows' ids, used to tell which ids should have a form.
std::set<int> idsOf(const std::vector<Row>& rows)
{
    std::set<int> ids;
    for (const auto& row : rows)
        ids.insert(row.ids.begin(), row.ids.end());
    return ids;
}

}  // namespace

// For each id in the table: result 0, the exact bytes, and nothing written past them.
TEST(ViscaCommand, EveryFunctionIdBuildsItsForm)
{
    for (const auto& row : kCommandRows) {
        for (int id : row.ids) {
            const Packed p = command(id, kValue);
            EXPECT_EQ(p.result, 0) << "id " << id;
            EXPECT_EQ(hex(p.message()), row.message) << "id " << id;
            // max keeps a length left at -99 from turning into a huge offset.
            EXPECT_TRUE(p.untouchedFrom(static_cast<std::size_t>(std::max(p.len, 0)))) << "id " << id;
        }
    }
}

TEST(ViscaCommand, OtherIdsAnswerSyntaxErrorAndLog)
{
    // 1027 and 1030 sit in and just past the gap among the 1019-1029 forms; -1 covers negative
    // ids.
    for (int id : {6, 117, -1, 1000, 1027, 1030}) {
        // A new capture for each id, so only that call's log lines are counted.
        LogCapture log;
        const Packed p = command(id, kValue);
        EXPECT_EQ(p.result, -1) << "id " << id;
        EXPECT_EQ(hex(p.message()), "90 60 03 FF") << "id " << id;
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << "id " << id;
        EXPECT_NE(lines[0].find("[error]"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("cmd err!"), std::string::npos) << lines[0];
    }
    // No id beyond the table has a form, and no form is longer than a
    // VISCA message, whatever the value.
    const std::set<int> known = idsOf(kCommandRows);
    // Sweeps far past both ends of the table with four values, including all bits set, so any id
    // without a form and any oversized form stops the test at the first case.
    for (int id = -20; id <= 1200; ++id) {
        for (uint32_t value : {0u, 0xFFFFFFFFu, kValue, 7u}) {
            const Packed p = command(id, value);
            ASSERT_EQ(p.result, known.count(id) ? 0 : -1) << "id " << id;
            ASSERT_LE(p.len, kViscaMaxMessage) << "id " << id;
            ASSERT_TRUE(p.untouchedFrom(static_cast<std::size_t>(p.len))) << "id " << id;
        }
    }
}

TEST(ViscaCommand, ValueDependentForms)
{
    // For VISCA_PT_LEFT, 0x92B4 gives 12 34 like 0x1234 because L1 and L0 keep seven bits each,
    // and 0xFFFF1234 shows the top 16 bits are ignored. Version 0xFFFF gives the longest text, an
    // 11-byte message. Values 8 and 9 for id 75 fall outside the pairs and give 00 00. Zoom 0x37
    // stays 37 wide and becomes 27 tele.
    struct Case {
        int id;
        uint32_t value;
        std::string message;
    } cases[] = {
        // The reboot command the daemon sends to the microcontroller.
        {MCU_REBOOT_COMMAND, 0, "81 0C 03 00 FF"},
        {MCU_REBOOT_COMMAND, 0xFFFFFFFF, "81 0C 03 00 FF"},
        // Speeds lose their top bit.
        {VISCA_PT_LEFT, 0x1234, "81 01 06 01 12 34 01 03 FF"},
        {VISCA_PT_LEFT, 0x92B4, "81 01 06 01 12 34 01 03 FF"},
        {VISCA_PT_LEFT, 0xFFFF1234, "81 01 06 01 12 34 01 03 FF"},
        {52, 0x0102, "90 50 31 2E 32 00 FF"},
        {52, 0, "90 50 30 2E 30 00 FF"},
        {52, 0xFFFF, "90 50 32 35 35 2E 32 35 35 00 FF"},
        {75, 0, "81 0C 04 03 03 FF"},
        {75, 1, "81 0C 04 02 03 FF"},
        {75, 2, "81 0C 04 03 02 FF"},
        {75, 3, "81 0C 04 02 02 FF"},
        {75, 4, "81 0C 04 02 00 FF"},
        {75, 5, "81 0C 04 03 00 FF"},
        {75, 6, "81 0C 04 00 02 FF"},
        {75, 7, "81 0C 04 00 03 FF"},
        {75, 8, "81 0C 04 00 00 FF"},
        {75, 9, "81 0C 04 00 00 FF"},
        {VISCA_ZOOM_WIDE, 0x37, "81 01 04 07 37 FF"},
        {VISCA_ZOOM_TELE, 0x37, "81 01 04 07 27 FF"},
    };
    for (const auto& c : cases) {
        const Packed p = command(c.id, c.value);
        EXPECT_EQ(p.result, 0) << "id " << c.id;
        EXPECT_EQ(hex(p.message()), c.message) << "id " << c.id << " value " << c.value;
    }
}

// Id 39 is the white-balance case: kValue is nonzero, so its row expects 05.
TEST(ViscaInquiryReply, AnswersByFunctionId)
{
    const std::vector<Row> rows = {
        {{1, 45, 46, 97}, "90 50 01 FF"},
        {{3, 4, 6, 7, 8, 18, 33, 34, 35, 36, 37, 47, 49}, "90 50 0D 0E 0F 01 FF"},
        {{30, 48}, "90 50 09 0A 0B 0C 0D 0E 0F 01 FF"},
        {{39}, "90 50 05 FF"},
    };
    const std::set<int> known = idsOf(rows);
    for (const auto& row : rows)
        for (int id : row.ids)
            EXPECT_EQ(hex(inquiryReply(id, kValue).message()), row.message) << "id " << id;

    // Only 0 answers 00; 1, like any other nonzero value, answers 05.
    EXPECT_EQ(hex(inquiryReply(39, 0).message()), "90 50 00 FF");
    EXPECT_EQ(hex(inquiryReply(39, 1).message()), "90 50 05 FF");

    // Every id without a form must return 0, leave the length at -99 and write no byte.
    for (int id = -5; id <= 1100; ++id) {
        if (known.count(id))
            continue;
        const Packed p = inquiryReply(id, kValue);
        ASSERT_EQ(p.result, 0) << "id " << id;
        ASSERT_EQ(p.len, -99) << "length changed for id " << id;
        ASSERT_TRUE(p.untouchedFrom(0)) << "id " << id;
    }
}

// The 16-bit and 32-bit fields are copied in with memcpy in host order, the same way fieldAt reads
// them, so the expected bytes hold on any byte order. For id 81: AB CD give 0A 0B 0C 0D, 0x1234
// gives 03 04, 0xFFA5 gives 0A 05, and 0x1234BEEF gives 0B 0E 0E 0F from its low 16 bits.
TEST(ViscaExt, RecordForms)
{
    // Six bytes, two bytes, two 16-bit fields, one 32-bit field, as the
    // caller's record holds them in memory.
    unsigned char lens[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xAB, 0xCD};
    const uint16_t lensShort[2] = {0x1234, 0xFFA5};
    const uint32_t lensWide = 0x1234BEEF;
    std::memcpy(lens + 8, lensShort, sizeof lensShort);
    std::memcpy(lens + 12, &lensWide, sizeof lensWide);

    // Bytes with the top bit set pass through id 82 unchanged.
    const unsigned char eight[8] = {1, 2, 3, 4, 0xF5, 0xF6, 0xF7, 0xF8};

    // Four bytes, four 16-bit fields, three bytes.
    unsigned char mixed[15] = {0x01, 0x02, 0x03, 0x04};
    // 0xFF56 gives 05 06 because the high byte is dropped; 0xA1, 0xB2 and 0xC3 keep only their low
    // nibbles.
    const uint16_t mixedShort[4] = {0x0012, 0x0034, 0xFF56, 0x0078};
    std::memcpy(mixed + 4, mixedShort, sizeof mixedShort);
    mixed[12] = 0xA1;
    mixed[13] = 0xB2;
    mixed[14] = 0xC3;

    // 18 bytes is the most a message can carry, so id 110 with all of them builds a 21-byte
    // message.
    const unsigned char raw[18] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                   0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21};

    struct Case {
        int id;
        const void* record;
        int size;
        std::string message;
    } cases[] = {
        {81, lens, 0, "90 50 11 22 33 44 55 66 0A 0B 0C 0D 03 04 0A 05 0B 0E 0E 0F FF"},
        {82, eight, 0, "90 50 01 02 03 04 F5 F6 F7 F8 FF"},
        {83, mixed, 0, "90 50 01 02 03 04 01 02 03 04 05 06 07 08 01 02 03 FF"},
        {84, raw, 5, "90 50 10 11 12 13 14 FF"},
        {104, raw, 0, "90 50 FF"},
        {104, nullptr, 0, "90 50 FF"},
        {110, raw, 18, "90 50 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 FF"},
    };
    for (const auto& c : cases) {
        const Packed p = ext(c.id, c.record, c.size);
        EXPECT_EQ(p.result, 0) << "id " << c.id;
        EXPECT_EQ(hex(p.message()), c.message) << "id " << c.id;
        EXPECT_TRUE(p.untouchedFrom(static_cast<std::size_t>(std::max(p.len, 0)))) << "id " << c.id;
    }
}

// 19 is one past the 18 allowed content bytes; each refusal must log one error, write nothing and
// leave the length at -99.
TEST(ViscaExt, RefusesLengthsBeyondAMessage)
{
    const unsigned char raw[64] = {};
    for (int id : {84, 104, 110}) {
        for (int size : {19, 64, -1}) {
            LogCapture log;
            const Packed p = ext(id, raw, size);
            EXPECT_EQ(p.result, -1) << "id " << id << " size " << size;
            EXPECT_EQ(p.len, -99) << "id " << id << " size " << size;
            EXPECT_TRUE(p.untouchedFrom(0)) << "id " << id << " size " << size;
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("[error]"), std::string::npos) << lines[0];
        }
    }
}

TEST(ViscaExt, OtherIdsWriteNothing)
{
    const unsigned char raw[16] = {};
    // Ids next to the record ids (80, 85, 103, 105, 109, 111) must build nothing.
    for (int id : {0, 73, 80, 85, 103, 105, 109, 111, -1}) {
        const Packed p = ext(id, raw, 4);
        EXPECT_EQ(p.result, 0) << "id " << id;
        EXPECT_EQ(p.len, -99) << "id " << id;
        EXPECT_TRUE(p.untouchedFrom(0)) << "id " << id;
    }
}

// Each record is encoded to base64 and must come back in the answer, cut to 89 bytes when longer;
// any length other than 89 logs one error.
TEST(ViscaStreamImage, CarriesTheDecodedRecord)
{
    struct Case {
        std::size_t recordSize;
        int length;       // of the message
        int carried;      // record bytes in it
        bool errorLogged;
    } cases[] = {
        {89, 95, 89, false},
        {60, 66, 60, true},
        {0, 6, 0, true},
        // A longer record would run past the answer's buffer: cut to one.
        {100, 95, 89, true},
        {300, 95, 89, true},
    };
    for (const auto& c : cases) {
        Bytes record(c.recordSize);
        for (std::size_t i = 0; i < record.size(); ++i)
            record[i] = static_cast<unsigned char>(0xC0 + i * 7);
        // Gives the encoder a non-null pointer when the record is empty.
        const unsigned char none = 0;
        char* text = T_comm_url_base64Encode(record.empty() ? &none : record.data(),
                                             static_cast<unsigned int>(record.size()));
        ASSERT_NE(text, nullptr);

        LogCapture log;
        Packed p;
        p.result = T_visca_packing_inquiry_reply_base(VISCA_STREAM_IMAGE, text, p.buffer.data(), &p.len);
        delete[] text;

        EXPECT_EQ(p.result, 0);
        ASSERT_EQ(p.len, c.length) << "record of " << c.recordSize;
        Bytes expected(static_cast<std::size_t>(c.carried) + 6);
        expected[0] = 0x90;
        expected[1] = 0x50;
        expected[2] = 0xEE;
        // Only the carried bytes are expected, so a cut record is compared against its first 89
        // bytes.
        std::copy_n(record.begin(), c.carried, expected.begin() + 3);
        expected[expected.size() - 3] = 0xA5;
        expected[expected.size() - 2] = 0x5A;
        expected[expected.size() - 1] = 0xFF;
        EXPECT_EQ(p.message(), expected) << "record of " << c.recordSize;
        EXPECT_TRUE(p.untouchedFrom(static_cast<std::size_t>(p.len)));

        const auto lines = log.lines();
        if (c.errorLogged) {
            ASSERT_EQ(lines.size(), 1u) << "record of " << c.recordSize;
            EXPECT_NE(lines[0].find("[error]"), std::string::npos) << lines[0];
            // The log line carries the decoded length and the record size 89.
            EXPECT_NE(lines[0].find("base64Len!=sizeof(T_visca_wf_stream_image_t):" +
                                    std::to_string(c.recordSize) + ":89"),
                      std::string::npos)
                << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}

TEST(ViscaStreamImage, OtherIdsWriteNothing)
{
    for (int id : {0, 73, 108, 110}) {
        Packed p;
        // A text that decodes, so that only the id keeps the packer from writing.
        p.result = T_visca_packing_inquiry_reply_base(id, "YWJj", p.buffer.data(), &p.len);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.len, -99);
        EXPECT_TRUE(p.untouchedFrom(0));
    }
}

TEST(ViscaOverIp, FramesAnswersLikeTheMessageTheyAnswer)
{
    // A 5-byte payload: framed, its header length is 00 05 and the message 13 bytes.
    const Bytes payload = {0x90, 0x50, 0x02, 0xFF, 0x00};
    const unsigned char sequence[4] = {0x00, 0x00, 0x00, 0x07};
    // The sequence must come back in bytes 4-7 of the header exactly as stored.
    std::memcpy(g_visca_sn, sequence, sizeof sequence);

    g_has_over_ip_header = 0;
    Packed bare;
    bare.result = T_visca_packing_over_ip_header_visca(payload.data(), 5, bare.buffer.data(), &bare.len);
    EXPECT_EQ(bare.result, 0);
    EXPECT_EQ(bare.message(), payload);

    g_has_over_ip_header = 1;
    Packed framed;
    framed.result = T_visca_packing_over_ip_header_visca(payload.data(), 5, framed.buffer.data(), &framed.len);
    EXPECT_EQ(framed.result, 0);
    EXPECT_EQ(hex(framed.message()), "01 11 00 05 00 00 00 07 90 50 02 FF 00");
    EXPECT_TRUE(framed.untouchedFrom(13));

    // A control answer is framed either way.
    for (int over : {0, 1}) {
        g_has_over_ip_header = over;
        Packed control;
        control.result =
            T_visca_packing_over_ip_header_control(payload.data(), 1, control.buffer.data(), &control.len);
        EXPECT_EQ(control.result, 0);
        // Only the first payload byte is sent, since size is 1.
        EXPECT_EQ(hex(control.message()), "02 01 00 01 00 00 00 07 90");
    }
    // Reset so the other tests see bare answers.
    g_has_over_ip_header = 0;
}

TEST(ViscaOverIp, FramesAPayloadAlreadyInTheOutputBuffer)
{
    const unsigned char sequence[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    std::memcpy(g_visca_sn, sequence, sizeof sequence);
    g_has_over_ip_header = 1;

    Packed p;
    int payloadLen = 0;
    // The command is built at the start of p's buffer and then framed in place, so the packer must
    // move the payload before writing the header over it.
    ASSERT_EQ(T_visca_packing_command(MCU_REBOOT_COMMAND, 0, p.buffer.data(), &payloadLen), 0);
    p.result = T_visca_packing_over_ip_header_visca(p.buffer.data(), payloadLen, p.buffer.data(), &p.len);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(hex(p.message()), "01 11 00 05 DE AD BE EF 81 0C 03 00 FF");

    Packed negative;
    // A negative size is refused with -1 before anything is written to the output buffer.
    EXPECT_EQ(T_visca_packing_over_ip_header_control(p.buffer.data(), -1, negative.buffer.data(), &negative.len), -1);
    EXPECT_TRUE(negative.untouchedFrom(0));
    g_has_over_ip_header = 0;
}
