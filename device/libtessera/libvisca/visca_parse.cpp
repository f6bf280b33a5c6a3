/*
 * Recognises incoming VISCA messages by matching them against two fixed tables: inquiries, which
 * are compared whole, and commands, which are described as a prefix, a value field of a known form
 * and a suffix. t_visca_unpacking first strips an optional 8-byte VISCA-over-IP header, keeps its
 * sequence number in g_visca_sn and its framing flag in g_has_over_ip_header, then passes the
 * payload to t_visca_tcp_unpacking for the inquiry lookup. t_visca_unpacking_command is called
 * separately on a bare message; it returns the decoded value and passes the function id back
 * through a pointer. Every table row is written for address 0x81, but its first byte stands for
 * any camera address from 0x81 to 0x87, so that byte is checked by range and only the rest is
 * compared.
 */
#include "libvisca/visca_parse.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libvisca/unpacking.h"
#include "logger/logger.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A controller addresses camera 1 to 7; the broadcast and the answer
// addresses are never a request to this camera.
bool isCameraAddress(unsigned char b)
{
    // Only a range check is made: 0x80 and 0x88 to 0x8F fall outside it, and so does any answer
    // starting with 0x90.
    return b >= 0x81 && b <= 0x87;
}

// A received message matches a row only when it has exactly this length and the same bytes after
// the address.
struct Inquiry {
    int func_id;
    Bytes message;  // as camera 1 would receive it
};

// The table is built once, on the first call, and scanned in order; the first row that matches
// wins.
const std::vector<Inquiry>& inquiries()
{
    static const std::vector<Inquiry> g_inquiryCmdList = {
        {VISCA_FUNC_33, {0x81, 0x09, 0x04, 0x4F, 0xFF}},
        {VISCA_FUNC_34, {0x81, 0x09, 0x11, 0x7A, 0xFF}},
        {VISCA_FUNC_35, {0x81, 0x09, 0x04, 0xA2, 0xFF}},
        {VISCA_FUNC_36, {0x81, 0x09, 0x04, 0xA1, 0xFF}},
        {VISCA_FUNC_37, {0x81, 0x09, 0x04, 0x42, 0xFF}},
        {VISCA_BLUE_GAIN, {0x81, 0x09, 0x04, 0x44, 0xFF}},
        {VISCA_RED_GAIN, {0x81, 0x09, 0x04, 0x43, 0xFF}},
        {VISCA_WHITE_BALANCE_MODE, {0x81, 0x09, 0x04, 0x35, 0xFF}},
        {VISCA_GAIN_POSITION, {0x81, 0x09, 0x04, 0x4C, 0xFF}},
        {VISCA_FLIP, {0x81, 0x09, 0x04, 0x66, 0xFF}},
        {VISCA_MIRROR, {0x81, 0x09, 0x04, 0x61, 0xFF}},
        {VISCA_BACKLIGHT, {0x81, 0x09, 0x04, 0x33, 0xFF}},
        {VISCA_ZOOM_POSITION, {0x81, 0x09, 0x04, 0x47, 0xFF}},
        {VISCA_PT_ABSOLUTE, {0x81, 0x09, 0x06, 0x12, 0xFF}},
        {VISCA_PT_POSITION, {0x81, 0x09, 0x06, 0x26, 0xFF}},
        {VISCA_FOCUS_POSITION, {0x81, 0x09, 0x04, 0x48, 0xFF}},
        {VISCA_MENU_STATUS, {0x81, 0x09, 0x06, 0x06, 0xFF}},
        {VISCA_STREAM_IMAGE, {0x81, 0x09, 0x7E, 0x7E, 0xEE, 0xFF}},
        {VISCA_IRIS_POSITION, {0x81, 0x09, 0x04, 0x4B, 0xFF}},
        {VISCA_SHUTTER_POSITION, {0x81, 0x09, 0x04, 0x4A, 0xFF}},
        {VISCA_BRIGHT_POSITION, {0x81, 0x09, 0x04, 0x4D, 0xFF}},
    };
    return g_inquiryCmdList;
}

// How the bytes between a command's prefix and suffix make its value.
enum class ValueForm {
    None,          // no value bytes: 0
    Byte,          // p
    Word,          // p q, big-endian
    Nibbles4,      // 0p 0q 0r 0s: a 16-bit number
    SpeedsNibbles8 // pan speed, tilt speed, then eight nibbles: a 32-bit number
};

// A message is recognised when its total length equals prefix plus value bytes plus suffix, and
// every byte except the address and the value bytes equals the row.
struct Command {
    int func_id;
    Bytes prefix;  // its first byte stands for any camera address
    ValueForm form;
    Bytes suffix;
};

// Gives the width of the value field. SpeedsNibbles8 is 10 because two speed bytes come before the
// eight position nibbles: 81 01 06 02, then 10 bytes, then FF, makes a 15-byte message.
std::size_t valueBytes(ValueForm form)
{
    switch (form) {
    case ValueForm::None: return 0;
    case ValueForm::Byte: return 1;
    case ValueForm::Word: return 2;
    case ValueForm::Nibbles4: return 4;
    case ValueForm::SpeedsNibbles8: return 10;
    }
    // Reached only if form holds a value outside the enumerators, which then reads as a zero-width
    // field.
    return 0;
}

// Rows are tried in order. The nine pan-tilt drive rows share one prefix and differ only in their
// suffix. The gain rows carry fixed zero bytes in their prefix, so 81 01 04 43 01 00 01 02 FF
// matches no row.
const std::vector<Command>& commands()
{
    using V = ValueForm;
    // Declared before the table so that it is already initialised when the table's rows copy it.
    static const Bytes ff = {0xFF};
    static const std::vector<Command> g_commandCmdList = {
        {VISCA_BACKLIGHT, {0x81, 0x01, 0x04, 0x33}, V::Byte, ff},
        {VISCA_BRIGHT_STEP, {0x81, 0x01, 0x04, 0x0D}, V::Byte, ff},
        {VISCA_RED_GAIN_STEP, {0x81, 0x01, 0x04, 0x03}, V::Byte, ff},
        {VISCA_BLUE_GAIN_STEP, {0x81, 0x01, 0x04, 0x04}, V::Byte, ff},
        {VISCA_IRIS_STEP, {0x81, 0x01, 0x04, 0x0B}, V::Byte, ff},
        {VISCA_SHUTTER_STEP, {0x81, 0x01, 0x04, 0x0A}, V::Byte, ff},
        {VISCA_GAIN_STEP, {0x81, 0x01, 0x04, 0x0C}, V::Byte, ff},
        {VISCA_EXPOSURE_COMP_STEP, {0x81, 0x01, 0x04, 0x0E}, V::Byte, ff},
        {VISCA_MENU, {0x81, 0x01, 0x06, 0x06}, V::Byte, ff},
        // Pan-tilt drive: the two speeds are the value, the direction the id.
        {VISCA_PT_UP, {0x81, 0x01, 0x06, 0x01}, V::Word, {0x03, 0x01, 0xFF}},
        {VISCA_PT_DOWN, {0x81, 0x01, 0x06, 0x01}, V::Word, {0x03, 0x02, 0xFF}},
        {VISCA_PT_LEFT, {0x81, 0x01, 0x06, 0x01}, V::Word, {0x01, 0x03, 0xFF}},
        {VISCA_PT_RIGHT, {0x81, 0x01, 0x06, 0x01}, V::Word, {0x02, 0x03, 0xFF}},
        {VISCA_PT_UP_LEFT, {0x81, 0x01, 0x06, 0x01}, V::Word, {0x01, 0x01, 0xFF}},
        {VISCA_PT_DOWN_LEFT, {0x81, 0x01, 0x06, 0x01}, V::Word, {0x01, 0x02, 0xFF}},
        {VISCA_PT_UP_RIGHT, {0x81, 0x01, 0x06, 0x01}, V::Word, {0x02, 0x01, 0xFF}},
        {VISCA_PT_DOWN_RIGHT, {0x81, 0x01, 0x06, 0x01}, V::Word, {0x02, 0x02, 0xFF}},
        {VISCA_PT_STOP, {0x81, 0x01, 0x06, 0x01}, V::Word, {0x03, 0x03, 0xFF}},
        {VISCA_PT_HOME, {0x81, 0x01, 0x06, 0x04}, V::None, ff},
        {VISCA_PT_RESET, {0x81, 0x01, 0x06, 0x05}, V::None, ff},
        // Every zoom drive byte (stop, tele, wide) comes as the one id.
        {VISCA_ZOOM_TELE, {0x81, 0x01, 0x04, 0x07}, V::Byte, ff},
        {VISCA_FLIP, {0x81, 0x01, 0x04, 0x66}, V::Byte, ff},
        {VISCA_MIRROR, {0x81, 0x01, 0x04, 0x61}, V::Byte, ff},
        {VISCA_RED_GAIN, {0x81, 0x01, 0x04, 0x43, 0x00, 0x00}, V::Word, ff},
        {VISCA_BLUE_GAIN, {0x81, 0x01, 0x04, 0x44, 0x00, 0x00}, V::Word, ff},
        {VISCA_FUNC_37, {0x81, 0x0A, 0x01, 0x44, 0x01}, V::Byte, ff},
        {VISCA_FUNC_36, {0x81, 0x01, 0x04, 0xA1, 0x00, 0x00}, V::Word, ff},
        {VISCA_FUNC_33, {0x81, 0x01, 0x04, 0x4F, 0x00, 0x00, 0x00}, V::Byte, ff},
        {VISCA_FUNC_35, {0x81, 0x01, 0x04, 0xA2, 0x00, 0x00}, V::Word, ff},
        {VISCA_WHITE_BALANCE_MODE, {0x81, 0x01, 0x04, 0x35}, V::Byte, ff},
        {VISCA_FOCUS_DRIVE, {0x81, 0x01, 0x04, 0x08}, V::Byte, ff},
        {VISCA_PRESET_SET_CMD, {0x81, 0x01, 0x04, 0x3F, 0x01}, V::Byte, ff},
        {VISCA_PRESET_RECALL, {0x81, 0x01, 0x04, 0x3F, 0x02}, V::Byte, ff},
        {VISCA_PRESET_RESET_CMD, {0x81, 0x01, 0x04, 0x3F, 0x00}, V::Byte, ff},
        {VISCA_FOCUS_AUTO, {0x81, 0x01, 0x04, 0x38, 0x02}, V::None, ff},
        {VISCA_FOCUS_MANUAL, {0x81, 0x01, 0x04, 0x38, 0x03}, V::None, ff},
        {VISCA_MCU_0C_05, {0x81, 0x01, 0x04, 0x47}, V::Nibbles4, ff},
        {VISCA_PT_ABSOLUTE, {0x81, 0x01, 0x06, 0x02}, V::SpeedsNibbles8, ff},
        {VISCA_AE_MODE, {0x81, 0x01, 0x04, 0x39}, V::Byte, ff},
        {VISCA_IRIS_DIRECT, {0x81, 0x01, 0x04, 0x4B}, V::Nibbles4, ff},
        {VISCA_SHUTTER_DIRECT, {0x81, 0x01, 0x04, 0x4A}, V::Nibbles4, ff},
        {VISCA_GAIN_DIRECT, {0x81, 0x01, 0x04, 0x4C}, V::Nibbles4, ff},
        {VISCA_BRIGHT_DIRECT, {0x81, 0x01, 0x04, 0x4D}, V::Nibbles4, ff},
    };
    return g_commandCmdList;
}

// Builds a number from the low four bits of each byte, most significant first, and ignores the
// high bits: F1 E2 D3 C4 gives 0x1234. The callers pass a count of 4 or 8, which fits in 32 bits.
uint32_t lowNibbles(const unsigned char* bytes, std::size_t count)
{
    uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = (value << 4) | (bytes[i] & 0x0Fu);
    return value;
}

// bytes points just past the prefix and must hold valueBytes(form) bytes, which matches has
// already ensured. For example, SpeedsNibbles8 on 03 05 01 02 03 04 05 06 07 08 skips the speeds
// 03 05 and gives 0x12345678.
uint32_t readValue(ValueForm form, const unsigned char* bytes)
{
    switch (form) {
    case ValueForm::None: return 0;
    case ValueForm::Byte: return bytes[0];
    case ValueForm::Word: return (static_cast<uint32_t>(bytes[0]) << 8) | bytes[1];
    case ValueForm::Nibbles4: return lowNibbles(bytes, 4);
    case ValueForm::SpeedsNibbles8: return lowNibbles(bytes + 2, 8);
    }
    return 0;
}

// The length test comes first, so the memcmp calls never read past size; once the length fits,
// data[0] exists because every prefix begins with its address byte.
bool matches(const Command& row, const unsigned char* data, std::size_t size)
{
    const std::size_t values = valueBytes(row.form);
    if (size != row.prefix.size() + values + row.suffix.size())
        return false;
    if (!isCameraAddress(data[0]))
        return false;
    // Skips the address byte, which was judged by range, and compares the rest of the prefix
    // exactly, fixed zero bytes included.
    if (std::memcmp(data + 1, row.prefix.data() + 1, row.prefix.size() - 1) != 0)
        return false;
    // The value bytes between prefix and suffix are not compared: any bytes are accepted there and
    // decoded later.
    return std::memcmp(data + row.prefix.size() + values, row.suffix.data(), row.suffix.size()) == 0;
}

// The VISCA-over-IP header: payload type, payload length, sequence number.
constexpr int kPayloadLengthAt = 2;
// Byte offsets into the 8-byte header: two bytes of payload type, a big-endian length at bytes 2
// and 3, and four bytes of sequence number from byte 4.
constexpr int kSequenceAt = 4;

}  // namespace

// A first byte whose high nibble is 8 is taken as a bare message; anything else, including 0x88 or
// an empty buffer, goes the framed way. The bare path clears the framing flag but leaves
// g_visca_sn untouched.
int t_visca_unpacking(const unsigned char* data, int size, unsigned char* out, int* out_len)
{
    if (data && size > 0 && (data[0] & 0xF0) == 0x80) {
        // memmove, because out may be the same buffer as data.
        std::memmove(out, data, static_cast<std::size_t>(size));
        *out_len = size;
        g_has_over_ip_header = 0;
        return t_visca_tcp_unpacking(out, size);
    }

    // Framed: the header must be followed by a payload of the length it
    // announces, so nothing past what arrived is ever taken for the message.
    if (!data || size <= kViscaIpHeaderSize ||
        ((data[kPayloadLengthAt] << 8) | data[kPayloadLengthAt + 1]) + kViscaIpHeaderSize != size) {
        LOG_ERROR("t_visca_unpacking fail!");
        // Returns before either global is written, so the previous framing flag and sequence
        // number survive a broken frame.
        return kViscaBrokenIpFrame;
    }
    // Reached only when the announced length plus 8 equals size: 00 05 with 13 bytes received
    // passes, while 00 06 with the same 13 bytes does not. The sequence number is copied raw so
    // that the answer can carry it back.
    std::memcpy(g_visca_sn, data + kSequenceAt, sizeof g_visca_sn);
    const int payload = size - kViscaIpHeaderSize;
    // Shifts the payload to the start of out; the overlap is allowed with memmove, which is what
    // lets a frame be taken apart in place.
    std::memmove(out, data + kViscaIpHeaderSize, static_cast<std::size_t>(payload));
    *out_len = payload;
    g_has_over_ip_header = 1;

    // The one-byte payload 01 is reported before inquiry matching, which would only call it no
    // inquiry.
    if (payload == 1 && out[0] == 0x01)
        return kViscaIpControl;
    return t_visca_tcp_unpacking(out, payload);
}

// Lengths are compared before bytes, so a cut, padded or differently terminated message never
// matches. Every failure, null data and size 0 included, logs the same info line.
int t_visca_tcp_unpacking(const unsigned char* data, int size)
{
    if (data && size > 0 && isCameraAddress(data[0])) {
        for (const auto& row : inquiries()) {
            if (row.message.size() == static_cast<std::size_t>(size) &&
                std::memcmp(data + 1, row.message.data() + 1, row.message.size() - 1) == 0)
                return row.func_id;
        }
    }
    LOG_INFO("it is not an inquiry command or not support!");
    return kViscaNotInquiry;
}

// Casts size to size_t only after the size > 0 check, so a negative size never becomes a huge
// length.
int t_visca_unpacking_command(const unsigned char* data, int size, int* func_id)
{
    if (data && size > 0) {
        for (const auto& row : commands()) {
            if (matches(row, data, static_cast<std::size_t>(size))) {
                *func_id = row.func_id;
                // The 32-bit positions come back through the int result
                // bit for bit.
                return static_cast<int>(readValue(row.form, data + row.prefix.size()));
            }
        }
    }
    LOG_INFO("it is not a control command or not support!");
    *func_id = VISCA_NOT_SUPPORTED;
    return -1;
}
