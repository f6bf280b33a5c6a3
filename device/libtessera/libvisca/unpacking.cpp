/*
 * Builds the byte messages the camera sends over VISCA. Single-value commands and inquiry answers
 * are looked up by function id in token tables built on first use, and emit copies the literal
 * tokens and fills the placeholder tokens from a 32-bit value. Record answers lay out the caller's
 * struct field by field between 90 50 and FF, and the stream-image answer decodes base64 into a
 * similar frame. A finished message can then go to the over-IP framers, which put an 8-byte header
 * in front of it taking its sequence bytes from g_visca_sn, so those bytes must be stored before
 * an answer is framed.
 */
#include "libvisca/unpacking.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base64/base64.h"
#include "logger/logger.h"

// Only the value 1 makes T_visca_packing_over_ip_header_visca add a header; 0 or any other value
// sends the payload bare.
int g_has_over_ip_header = 0;
// Copied into bytes 4-7 of every header by frame, in the order stored, with no byte swap.
unsigned char g_visca_sn[4] = {0, 0, 0, 0};

namespace {

// A message form is a list of tokens: literal bytes, or a placeholder that
// takes its byte(s) from the value.
using Token = uint16_t;

// Placeholders start at 0x100 so that none equals a literal byte; emit copies every token up to
// 0xFF as is. N k takes nibble k: for 0x9ABCDEF1, N0 gives 01, N1 gives 0F and N7 gives 09.
constexpr Token N0 = 0x100;  // N0..N7: one nibble of the value in the low half of a byte
constexpr Token N1 = N0 + 1, N2 = N0 + 2, N3 = N0 + 3, N4 = N0 + 4, N5 = N0 + 5, N6 = N0 + 6,
                N7 = N0 + 7;
// B k takes byte k: B3 of 0x9ABCDEF1 gives 9A and B0 gives F1.
constexpr Token B0 = 0x110;  // B0..B3: one whole byte of the value
constexpr Token B1 = B0 + 1, B2 = B0 + 2, B3 = B0 + 3;
// Speeds: seven bits, the top bit of a VISCA data byte being never set.
constexpr Token L0 = 0x120;  // bits 0-6
// For 0x92B4, L1 gives 12 and L0 gives 34, because the top bit of each byte is cleared.
constexpr Token L1 = 0x121;  // bits 8-14
// For 0x37 this gives 37.
constexpr Token ZOOM_3F = 0x130;  // value & 3F: the variable zoom byte, either direction
// Mask 2F also clears bit 4, so 0x37 gives 27.
constexpr Token ZOOM_2F = 0x131;  // value & 2F: the variable zoom byte, tele only
// For 0x0102 the text is "1.2"; the longest, for 0xFFFF, is "255.255".
constexpr Token VERSION_TEXT = 0x140;  // "B1.B0" in decimal
// The value indexes kChoicePairs.
constexpr Token CHOICE_PAIR = 0x141;      // the two bytes chosen by the value

// Ids whose messages are built the same way share one token list.
struct Form {
    std::vector<int> ids;
    std::vector<Token> tokens;
};

using FormTable = std::map<int, std::vector<Token>>;

// Flattens the forms into an id-to-tokens map. emplace leaves an existing key alone, so an id
// listed in two forms would keep the first.
FormTable index(const std::vector<Form>& forms)
{
    FormTable table;
    for (const auto& form : forms)
        for (int id : form.ids)
            table.emplace(id, form.tokens);
    return table;
}

// Built once, on the first call, as a function-local static; later calls return the same map. An
// id missing from it is what makes T_visca_packing_command answer with a syntax error.
const FormTable& commandForms()
{
    static const FormTable table = index({
        {{0, 1, 5, 45, 46, 50, 79, 99}, {0x90, 0x50, N0, 0xFF}},
        {{2, 3, 4, 8, 40, 41}, {0x90, 0x50, 0x00, 0x00, N1, N0, 0xFF}},
        {{11}, {0x81, 0x01, 0x04, 0x07, ZOOM_3F, 0xFF}},
        {{12}, {0x81, 0x01, 0x04, 0x07, ZOOM_2F, 0xFF}},
        {{13}, {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF}},
        {{19}, {0x81, 0x01, 0x06, 0x01, L1, L0, 0x01, 0x03, 0xFF}},
        {{20}, {0x81, 0x01, 0x06, 0x01, L1, L0, 0x02, 0x03, 0xFF}},
        {{21}, {0x81, 0x01, 0x06, 0x01, L1, L0, 0x03, 0x01, 0xFF}},
        {{22}, {0x81, 0x01, 0x06, 0x01, L1, L0, 0x03, 0x02, 0xFF}},
        {{23}, {0x81, 0x01, 0x06, 0x01, L1, L0, 0x01, 0x01, 0xFF}},
        {{24}, {0x81, 0x01, 0x06, 0x01, L1, L0, 0x01, 0x02, 0xFF}},
        {{25}, {0x81, 0x01, 0x06, 0x01, L1, L0, 0x02, 0x01, 0xFF}},
        {{26}, {0x81, 0x01, 0x06, 0x01, L1, L0, 0x02, 0x02, 0xFF}},
        {{29}, {0x81, 0x01, 0x06, 0x01, L1, L0, 0x03, 0x03, 0xFF}},
        {{27}, {0x81, 0x01, 0x06, 0x05, 0xFF}},
        {{28}, {0x81, 0x01, 0x06, 0x04, 0xFF}},
        {{30}, {0x81, 0x01, 0x06, 0x02, 0x03, 0x05, N7, N6, N5, N4, N3, N2, N1, N0, 0xFF}},
        {{31}, {0x81, 0x01, 0x06, 0x03, 0x03, 0x05, N7, N6, N5, N4, N3, N2, N1, N0, 0xFF}},
        {{33, 34, 35, 36, 37, 39, 42, 43, 51, 59, 68, 107}, {0x90, 0x50, B0, 0xFF}},
        {{44, 47, 108}, {0x90, 0x50, N3, N2, N1, N0, 0xFF}},
        {{52}, {0x90, 0x50, VERSION_TEXT, 0x00, 0xFF}},
        {{53, 57}, {0x81, 0x01, 0x04, 0x3F, 0x00, B0, 0xFF}},
        {{54, 58}, {0x81, 0x01, 0x04, 0x3F, 0x01, B0, 0xFF}},
        {{55}, {0x81, 0x01, 0x04, 0x3F, 0x02, B0, 0xFF}},
        {{56}, {0x81, 0x01, 0x04, 0x3F, 0x04, 0x00, 0xFF}},
        {{61}, {0x90, 0x50, 0x00, 0x00, N1, N0, N3, N2, 0x00, 0xFF}},
        {{66, 105}, {0x81, 0x0C, 0x09, 0x01, 0x07, 0x02, 0xFF}},
        {{67, 106}, {0x81, 0x0C, 0x09, 0x01, 0x07, 0x03, 0xFF}},
        {{69}, {0x90, 0x50, N7, N6, N5, N4, N3, N2, N1, N0, 0xFF}},
        {{70}, {0x81, 0x0C, 0x01, B0, 0xFF}},
        {{71}, {0x81, 0x0E, 0x01, 0x0F, 0xFF}},
        {{72}, {0x81, 0x0C, 0x02, N0, 0xFF}},
        {{MCU_REBOOT_COMMAND}, {0x81, 0x0C, 0x03, 0x00, 0xFF}},
        {{74}, {0x90, 0x50, L0, 0xFF}},
        {{75}, {0x81, 0x0C, 0x04, CHOICE_PAIR, 0xFF}},
        {{76}, {0x81, 0x0C, 0x05, N3, N2, N1, N0, 0xFF}},
        {{77}, {0x81, 0x0E, 0x02, 0x0F, 0xFF}},
        {{78}, {0x81, 0x0C, 0x06, N7, N6, N5, N4, N3, N2, N1, N0, 0xFF}},
        {{88}, {0x81, 0x0C, 0x07, L0, 0xFF}},
        {{96}, {0x81, 0x01, 0x06, 0x06, L0, 0xFF}},
        {{98}, {0x81, 0x0C, 0x09, 0x01, 0x01, 0x01, 0xFF}},
        {{101}, {0x81, 0x0C, 0x09, 0x01, 0x05, L0, 0xFF}},
        {{102}, {0x81, 0x0E, 0x03, 0x01, 0x01, 0x0F, 0xFF}},
        {{103}, {0x81, 0x0C, 0x09, 0x01, 0x06, N0, 0xFF}},
        {{116}, {0x81, 0x0C, 0x09, 0x01, 0x08, N0, 0xFF}},
        {{1019}, {0x81, 0x0C, 0x08, B3, B2, B1, B0, 0x01, 0x03, 0xFF}},
        {{1020}, {0x81, 0x0C, 0x08, B3, B2, B1, B0, 0x02, 0x03, 0xFF}},
        {{1021}, {0x81, 0x0C, 0x08, B3, B2, B1, B0, 0x03, 0x01, 0xFF}},
        {{1022}, {0x81, 0x0C, 0x08, B3, B2, B1, B0, 0x03, 0x02, 0xFF}},
        {{1023}, {0x81, 0x0C, 0x08, B3, B2, B1, B0, 0x01, 0x01, 0xFF}},
        {{1024}, {0x81, 0x0C, 0x08, B3, B2, B1, B0, 0x01, 0x02, 0xFF}},
        {{1025}, {0x81, 0x0C, 0x08, B3, B2, B1, B0, 0x02, 0x01, 0xFF}},
        {{1026}, {0x81, 0x0C, 0x08, B3, B2, B1, B0, 0x02, 0x02, 0xFF}},
        {{1029}, {0x81, 0x0C, 0x08, B3, B2, B1, B0, 0x03, 0x03, 0xFF}},
    });
    return table;
}

// Looked up only after the white-balance case, so that id never reaches this table.
const FormTable& inquiryReplyForms()
{
    static const FormTable table = index({
        {{1, 45, 46, 97}, {0x90, 0x50, N0, 0xFF}},
        {{3, 4, 6, 7, 8, 18, 33, 34, 35, 36, 37, 47, 49}, {0x90, 0x50, N3, N2, N1, N0, 0xFF}},
        {{30, 48}, {0x90, 0x50, N7, N6, N5, N4, N3, N2, N1, N0, 0xFF}},
    });
    return table;
}

// The two bytes that id 75 sends for each value; any other value sends 00 00.
const unsigned char kChoicePairs[][2] = {
    {0x03, 0x03}, {0x02, 0x03}, {0x03, 0x02}, {0x02, 0x02},
    {0x02, 0x00}, {0x03, 0x00}, {0x00, 0x02}, {0x00, 0x03},
};

// Writes the form with `value` filled in and returns its length. No form
// is longer than kViscaMaxMessage.
int emit(const std::vector<Token>& tokens, uint32_t value, unsigned char* out)
{
    // n counts the bytes written and becomes the message length; out is never checked against a
    // size, so the caller's buffer must hold the longest form.
    int n = 0;
    for (Token t : tokens) {
        if (t <= 0xFF) {
            out[n++] = static_cast<unsigned char>(t);
        } else if (t >= N0 && t <= N7) {
            out[n++] = static_cast<unsigned char>((value >> (4 * (t - N0))) & 0x0F);
        } else if (t >= B0 && t <= B3) {
            out[n++] = static_cast<unsigned char>((value >> (8 * (t - B0))) & 0xFF);
        } else if (t == L0) {
            out[n++] = static_cast<unsigned char>(value & 0x7F);
        } else if (t == L1) {
            out[n++] = static_cast<unsigned char>((value >> 8) & 0x7F);
        } else if (t == ZOOM_3F) {
            out[n++] = static_cast<unsigned char>(value & 0x3F);
        } else if (t == ZOOM_2F) {
            out[n++] = static_cast<unsigned char>(value & 0x2F);
        } else if (t == VERSION_TEXT) {
            // At most "255.255": seven characters and snprintf's NUL, which
            // the next token (00) overwrites with the same byte.
            char text[8];
            // snprintf returns the characters it wrote without the NUL, and each part is at most
            // 255, so written is 3 to 7 and only those characters are copied. For 0x0102 written
            // is 3.
            const int written = std::snprintf(text, sizeof text, "%d.%d", static_cast<int>((value >> 8) & 0xFF),
                                              static_cast<int>(value & 0xFF));
            std::memcpy(out + n, text, static_cast<std::size_t>(written));
            n += written;
        } else if (t == CHOICE_PAIR) {
            // Checked before indexing, so any value of 8 or more, up to the largest uint32_t,
            // sends 00 00 and never reads past the table.
            const bool known = value < sizeof kChoicePairs / sizeof kChoicePairs[0];
            out[n++] = known ? kChoicePairs[value][0] : 0x00;
            out[n++] = known ? kChoicePairs[value][1] : 0x00;
        }
    }
    return n;
}

// Sends the low byte of a 16-bit field as two nibble bytes and drops the high byte: 0xFFA5 gives
// 0A 05.
void put16(unsigned char* out, uint16_t field)
{
    // Bits 4-7 then bits 0-3, one nibble per byte.
    out[0] = static_cast<unsigned char>((field >> 4) & 0x0F);
    out[1] = static_cast<unsigned char>(field & 0x0F);
}

// Copies the bytes instead of casting the pointer, so a field can sit at any offset; the value
// comes out in host byte order, as the caller's record holds it.
template <typename T>
T fieldAt(const unsigned char* record, std::size_t offset)
{
    T field;
    std::memcpy(&field, record + offset, sizeof field);
    return field;
}

// The record forms: 90 50, the content, FF.
constexpr int kReplyFrame = 3;
// 21 - 3 = 18 content bytes; the raw records of ids 84, 104 and 110 are checked against this.
constexpr int kMaxRecordContent = kViscaMaxMessage - kReplyFrame;

// Lets unique_ptr release the decoded buffer with delete[] on every path out of the function.
struct Base64Deleter {
    void operator()(unsigned char* p) const { delete[] p; }
};

// Writes the 8-byte VISCA-over-IP header and the payload behind it: two type bytes, the payload
// length big-endian in two bytes, then g_visca_sn. For a 5-byte payload the length bytes are 00 05
// and *len becomes 13. out must hold size plus 8 bytes.
int frame(uint8_t type0, uint8_t type1, const unsigned char* payload, int size, unsigned char* out, int* len)
{
    // A null payload is allowed only with size 0; a refused call writes nothing and leaves *len
    // unchanged.
    if (size < 0 || (size > 0 && !payload))
        return -1;
    // The payload may already sit in `out`; move it before the header lands.
    std::memmove(out + kViscaIpHeaderSize, payload, static_cast<std::size_t>(size));
    out[0] = type0;
    out[1] = type1;
    // Only the low 16 bits of size go into the header.
    out[2] = static_cast<unsigned char>((size >> 8) & 0xFF);
    out[3] = static_cast<unsigned char>(size & 0xFF);
    std::memcpy(out + 4, g_visca_sn, sizeof g_visca_sn);
    *len = size + kViscaIpHeaderSize;
    return 0;
}

}  // namespace

int T_visca_packing_command(int func_id, uint32_t value, unsigned char* out, int* len)
{
    const auto& forms = commandForms();
    const auto found = forms.find(func_id);
    // On an unknown id the syntax-error answer is still written and *len set, so the caller can
    // send it back as it is.
    if (found == forms.end()) {
        LOG_ERROR("cmd err!");
        static const unsigned char kSyntaxError[] = {0x90, 0x60, 0x03, 0xFF};
        std::memcpy(out, kSyntaxError, sizeof kSyntaxError);
        *len = sizeof kSyntaxError;
        return -1;
    }
    *len = emit(found->second, value, out);
    return 0;
}

int T_visca_packing_inquiry_reply(int func_id, uint32_t value, unsigned char* out, int* len)
{
    // White balance has no table form: a value of 0 answers 00 and any other value answers 05.
    if (func_id == VISCA_WHITE_BALANCE_MODE) {
        const unsigned char reply[] = {0x90, 0x50, static_cast<unsigned char>(value == 0 ? 0x00 : 0x05), 0xFF};
        std::memcpy(out, reply, sizeof reply);
        *len = sizeof reply;
        return 0;
    }
    const auto& forms = inquiryReplyForms();
    const auto found = forms.find(func_id);
    // An id with neither form leaves out and *len untouched yet still returns 0, so the result
    // alone does not show that nothing was built.
    if (found != forms.end())
        *len = emit(found->second, value, out);
    return 0;
}

int T_visca_packing_command_ext(int func_id, const void* record, int size, unsigned char* out, int* len)
{
    const auto* in = static_cast<const unsigned char*>(record);
    // Content starts after the 90 50 that is written last, once n is known.
    unsigned char* content = out + 2;
    int n = 0;
    switch (func_id) {
    // 6 copied bytes, 4 nibble bytes from bytes 6-7, 4 from the two 16-bit fields and 4 from the
    // 32-bit field: 18 content bytes, a 21-byte message. The record must hold 16 bytes.
    case VISCA_FUNC_81:
        // Six bytes, two bytes, two 16-bit fields, one 32-bit field.
        std::memcpy(content, in, 6);
        n = 6;
        for (int i = 6; i < 8; ++i) {
            content[n++] = static_cast<unsigned char>(in[i] >> 4);
            content[n++] = static_cast<unsigned char>(in[i] & 0x0F);
        }
        put16(content + n, fieldAt<uint16_t>(in, 8));
        n += 2;
        put16(content + n, fieldAt<uint16_t>(in, 10));
        n += 2;
        {
            // Shifts 12 down to 0 take only bits 0-15, as four nibble bytes: 0x1234BEEF gives 0B
            // 0E 0E 0F.
            const auto wide = fieldAt<uint32_t>(in, 12);
            for (int shift = 12; shift >= 0; shift -= 4)
                content[n++] = static_cast<unsigned char>((wide >> shift) & 0x0F);
        }
        break;
    case VISCA_FUNC_82:
        std::memcpy(content, in, 8);
        n = 8;
        break;
    // 4 + 8 + 3 = 15 content bytes, an 18-byte message; the record must hold 15 bytes.
    case VISCA_FUNC_83:
        // Four bytes, four 16-bit fields, three bytes of which the low nibble.
        std::memcpy(content, in, 4);
        n = 4;
        for (std::size_t offset = 4; offset < 12; offset += 2) {
            put16(content + n, fieldAt<uint16_t>(in, offset));
            n += 2;
        }
        // 0xA1 gives 01.
        for (int i = 12; i < 15; ++i)
            content[n++] = static_cast<unsigned char>(in[i] & 0x0F);
        break;
    case VISCA_FUNC_84:
    case VISCA_FUNC_104:
    case VISCA_FUNC_110:
        // The caller says how long the record is; more than a message can
        // carry would run past the buffer.
        if (size < 0 || size > kMaxRecordContent) {
            LOG_ERROR("ext record length {} out of range 0..{}", size, kMaxRecordContent);
            return -1;
        }
        // With size 0 the record is never read, so a null record is accepted and the answer is 90
        // 50 FF.
        if (size > 0)
            std::memcpy(content, in, static_cast<std::size_t>(size));
        n = size;
        break;
    // Other ids return before anything is written, leaving out and *len as they were.
    default:
        return 0;
    }
    out[0] = 0x90;
    out[1] = 0x50;
    // The terminator follows the last content byte, so the message is n plus the three frame
    // bytes.
    out[2 + n] = 0xFF;
    *len = n + kReplyFrame;
    return 0;
}

int T_visca_packing_inquiry_reply_base(int func_id, const char* base64, unsigned char* out, int* len)
{
    if (func_id != VISCA_STREAM_IMAGE)
        return 0;

    unsigned int decodedSize = 0;
    // decodedSize is set by the decoder; the decoded bytes are released when decoded leaves scope.
    std::unique_ptr<unsigned char, Base64Deleter> decoded(T_comm_url_base64Decode(base64, decodedSize));
    constexpr unsigned int kRecordSize = sizeof(T_visca_wf_stream_image_t);
    // A wrong length is only logged; the answer is still built from whatever was decoded.
    if (decodedSize != kRecordSize)
        LOG_ERROR("base64Len!=sizeof(T_visca_wf_stream_image_t):{}:{}", decodedSize, kRecordSize);
    // The answer's buffer holds one record: anything longer is cut to it.
    const unsigned int carried = decodedSize < kRecordSize ? decodedSize : kRecordSize;

    int n = 0;
    out[n++] = 0x90;
    out[n++] = 0x50;
    out[n++] = 0xEE;
    // When nothing was decoded the decoded pointer is not touched.
    if (carried > 0)
        std::memcpy(out + n, decoded.get(), carried);
    // The message is carried plus six bytes: 95 for a full 89-byte record, 6 for an empty one.
    n += static_cast<int>(carried);
    out[n++] = 0xA5;
    out[n++] = 0x5A;
    out[n++] = 0xFF;
    *len = n;
    return 0;
}

int T_visca_packing_over_ip_header_visca(const unsigned char* payload, int size, unsigned char* out, int* len)
{
    // The flag records how the message being answered arrived, and the answer takes the same form.
    if (g_has_over_ip_header == 1)
        return frame(0x01, 0x11, payload, size, out, len);
    if (size < 0 || (size > 0 && !payload))
        return -1;
    // memmove rather than memcpy, because payload and out may be the same buffer.
    std::memmove(out, payload, static_cast<std::size_t>(size));
    *len = size;
    return 0;
}

int T_visca_packing_over_ip_header_control(const unsigned char* payload, int size, unsigned char* out,
                                           int* len)
{
    // Framed even when g_has_over_ip_header is 0.
    return frame(0x02, 0x01, payload, size, out, len);
}
