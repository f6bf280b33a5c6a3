#include "libvisca/visca_osd.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace {

using Bytes = std::vector<unsigned char>;

// How an item's text is made from the message. n is the message's length,
// M its bytes, V the byte before the closing one (M[n-2]).
enum class Text {
    None,
    Literal,      // a fixed text
    Between,      // the title bytes between the 5-byte prefix and the end
    DecV,         // V in decimal, NUL after it
    DigitV,       // one digit character for V
    DigitVLow,    // one digit character for V's low nibble
    DigitAt,      // one digit character for M[at]
    DecAt,        // M[at] in decimal, NUL after it
    TwoNB,        // two digits of NB, the byte made of M[n-3]'s and V's low nibbles
    ThreeNB,      // three digits of NB
    ThreeV,       // three digits of V
    WhiteBalance, // "238" for EE, else a digit for V
    Hundreds,     // thousands and hundreds of the last four nibbles, then "00"
    DecTailWord,  // the last four nibbles as a number, in decimal, NUL after it
    DecWordAt4,   // the four nibbles M4..M7 as a number, in decimal, NUL after it
    Dotted,       // the last four bytes as digits joined by "."
    DecLong,      // the eight nibbles M3..M10 as a 32-bit number, in decimal, NUL after it
};

struct Rule {
    int item;
    Bytes prefix;
    int min_len;      // 0: one byte more than the prefix
    int max_len;      // 0: no upper bound
    bool ends_ff;     // the last byte must be FF
    Text text = Text::None;
    int at = 0;                   // for DigitAt / DecAt
    const char* literal = nullptr; // for Literal
    int v_high = -1;              // V's high nibble must be this, when not -1
};

// An exact message; FF is part of it.
Rule exact(int item, Bytes message, const char* literal = nullptr)
{
    const int n = static_cast<int>(message.size());
    return {item, std::move(message), n, n, false, literal ? Text::Literal : Text::None, 0, literal};
}

// The prefix, any number of bytes, FF.
Rule ending(int item, Bytes prefix, Text text, int min_len = 0)
{
    return {item, std::move(prefix), min_len, 0, true, text};
}

// The prefix, one value byte at `at`, and one closing byte that the camera
// does not look at.
Rule digitThenAny(int item, Bytes prefix)
{
    const int at = static_cast<int>(prefix.size());
    return {item, std::move(prefix), at + 2, at + 2, false, Text::DigitAt, at};
}

const std::vector<Rule>& rules()
{
    static const std::vector<Rule> table = [] {
        std::vector<Rule> t = {
            // Tried before every other rule.
            exact(0, {0x81, 0x01, 0x04, 0x83, 0x03, 0xFF}),
            ending(1, {0x81, 0x01, 0x04, 0x83, 0x05}, Text::Between),
            ending(66, {0x81, 0x01, 0x04, 0x83, 0x02}, Text::Between, 8),

            ending(2, {0x81, 0x01, 0x04, 0x39}, Text::DecV),
            ending(3, {0x81, 0x01, 0x04, 0x4E}, Text::TwoNB),
            ending(4, {0x81, 0x01, 0x04, 0x33}, Text::DigitVLow),
            ending(5, {0x81, 0x01, 0x04, 0x4B}, Text::TwoNB),
            ending(6, {0x81, 0x01, 0x04, 0x4A}, Text::TwoNB),
            ending(7, {0x81, 0x01, 0x04, 0x4C}, Text::ThreeNB),
            ending(8, {0x81, 0x0A, 0x01, 0x25}, Text::DigitVLow),
            ending(9, {0x81, 0x0A, 0x01, 0x40}, Text::ThreeV),
            ending(10, {0x81, 0x0A, 0x01, 0x41}, Text::ThreeV),
            ending(12, {0x81, 0x0A, 0x01, 0x42}, Text::ThreeV),
            ending(11, {0x81, 0x0A, 0x01, 0x43}, Text::ThreeV),
            ending(13, {0x81, 0x0A, 0x01, 0x44}, Text::ThreeV),
            ending(14, {0x81, 0x01, 0x04, 0x35}, Text::WhiteBalance),
            ending(15, {0x81, 0x01, 0x04, 0x43}, Text::ThreeNB),
            ending(16, {0x81, 0x01, 0x04, 0x44}, Text::ThreeNB),
            ending(19, {0x81, 0x0A, 0x01, 0x53}, Text::Hundreds),
            exact(20, {0x81, 0x01, 0x04, 0x61, 0x02, 0xFF}, "2"),
            exact(20, {0x81, 0x01, 0x04, 0x61, 0x03, 0xFF}, "3"),
            exact(21, {0x81, 0x01, 0x04, 0x66, 0x02, 0xFF}, "2"),
            exact(21, {0x81, 0x01, 0x04, 0x66, 0x03, 0xFF}, "3"),
            exact(22, {0x81, 0x01, 0x04, 0x38, 0x02, 0xFF}, "0"),
            exact(23, {0x81, 0x01, 0x04, 0x38, 0x03, 0xFF}, "0"),
            ending(24, {0x81, 0x0A, 0x01, 0x33}, Text::DigitV),
            ending(25, {0x81, 0x0A, 0x01, 0x04}, Text::DecV),
            ending(49, {0x81, 0x0A, 0x02, 0x01}, Text::Dotted),
            ending(52, {0x81, 0x0A, 0x01, 0x6E, 0x01}, Text::DigitV),
            ending(54, {0x81, 0x01, 0x04, 0x00}, Text::DigitV),

            // Zoom stop and zoom to position 0 have items of their own, ahead of the
            // zoom drive and zoom position rules that would take them too.
            exact(55, {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF}),
            exact(56, {0x81, 0x01, 0x04, 0x47, 0x00, 0x00, 0x00, 0x00, 0xFF}),
            {57, {0x81, 0x01, 0x04, 0x07}, 0, 0, true, Text::DigitVLow, 0, nullptr, 0x2},
            ending(58, {0x81, 0x01, 0x04, 0x07}, Text::DigitVLow),
            ending(64, {0x81, 0x01, 0x04, 0x47}, Text::DecTailWord),

            exact(59, {0x81, 0x01, 0x04, 0x08, 0x00, 0xFF}, "0"),
            ending(65, {0x81, 0x01, 0x04, 0x62}, Text::DigitVLow),
            ending(69, {0x81, 0x0A, 0x01, 0x14}, Text::DigitAt),
            ending(71, {0x81, 0x0B, 0x03}, Text::DigitAt),
            ending(72, {0x81, 0x0B, 0x02}, Text::DigitAt),
            ending(75, {0x81, 0x0E, 0x01}, Text::DigitAt),
            ending(76, {0x81, 0x0E, 0x02}, Text::DecLong, 12),
            {78, {0x81, 0x0A, 0x01, 0x65, 0x01}, 7, 7, true, Text::DigitAt, 5},
            ending(83, {0x81, 0x0B, 0x04}, Text::DigitAt),
            ending(99, {0x81, 0x01, 0x04, 0x4D}, Text::DecWordAt4, 9),
            ending(100, {0x81, 0x0B, 0x05}, Text::DigitAt),
            digitThenAny(102, {0x81, 0x0B, 0x06}),
            digitThenAny(103, {0x81, 0x01, 0x04, 0x58}),
            digitThenAny(104, {0x81, 0x01, 0x04, 0xAA}),
            digitThenAny(105, {0x81, 0x0B, 0x07, 0x01}),
            digitThenAny(106, {0x81, 0x0E, 0x03, 0x01, 0x01}),
            {110, {0x81, 0x01, 0x04, 0x48}, 9, 9, true, Text::DecWordAt4},
            digitThenAny(111, {0x81, 0x0B, 0x07, 0x02}),
            {115, {0x81, 0x0B, 0x07, 0x04}, 6, 6, true, Text::DecAt, 4},

            exact(26, {0x81, 0x09, 0x04, 0x39, 0xFF}),
            exact(27, {0x81, 0x09, 0x04, 0x4E, 0xFF}),
            exact(28, {0x81, 0x09, 0x04, 0x33, 0xFF}),
            exact(29, {0x81, 0x09, 0x04, 0x4B, 0xFF}),
            exact(30, {0x81, 0x09, 0x04, 0x4A, 0xFF}),
            exact(31, {0x81, 0x09, 0x04, 0x4C, 0xFF}),
            exact(32, {0x81, 0x09, 0x0A, 0x01, 0x25, 0xFF}),
            exact(33, {0x81, 0x09, 0x0A, 0x01, 0x40, 0x01, 0x00, 0xFF}),
            exact(34, {0x81, 0x09, 0x0A, 0x01, 0x41, 0x01, 0x00, 0xFF}),
            exact(35, {0x81, 0x09, 0x0A, 0x01, 0x43, 0x01, 0x00, 0xFF}),
            exact(36, {0x81, 0x09, 0x0A, 0x01, 0x42, 0x01, 0x00, 0xFF}),
            exact(37, {0x81, 0x09, 0x0A, 0x01, 0x44, 0x01, 0x00, 0xFF}),
            exact(38, {0x81, 0x09, 0x04, 0x35, 0xFF}),
            exact(39, {0x81, 0x09, 0x04, 0x43, 0xFF}),
            exact(40, {0x81, 0x09, 0x04, 0x44, 0xFF}),
            exact(41, {0x81, 0x09, 0x0A, 0x04, 0x12, 0xFF}),
            exact(42, {0x81, 0x09, 0x0A, 0x04, 0x13, 0xFF}),
            exact(43, {0x81, 0x09, 0x0A, 0x04, 0x35, 0xFF}),
            exact(44, {0x81, 0x09, 0x04, 0x61, 0xFF}),
            exact(45, {0x81, 0x09, 0x04, 0x66, 0xFF}),
            exact(46, {0x81, 0x09, 0x0A, 0x01, 0x33, 0x00, 0xFF}),
            exact(47, {0x81, 0x09, 0x0A, 0x04, 0x04, 0xFF}),
            exact(48, {0x81, 0x0D, 0x08, 0x01, 0x03, 0xFF}),
            exact(50, {0x81, 0x01, 0x04, 0xA0, 0x02, 0xFF}),
            exact(51, {0x81, 0x01, 0x04, 0xA0, 0x01, 0xFF}),
            exact(53, {0x81, 0x09, 0x0A, 0x01, 0x6E, 0x01, 0x00, 0xFF}),
            exact(62, {0x81, 0x09, 0x00, 0x02, 0xFF}),
            exact(63, {0x81, 0x09, 0x04, 0x47, 0xFF}),
            exact(67, {0x81, 0x0B, 0x01, 0x01, 0xFF}),
            exact(68, {0x81, 0x0B, 0x01, 0x02, 0xFF}),
            exact(70, {0x81, 0x09, 0x0A, 0x04, 0x14, 0xFF}),
            exact(73, {0x81, 0x09, 0x04, 0xAB, 0xFF}),
            exact(74, {0x81, 0x09, 0x0A, 0x01, 0x01, 0xFF}),
            exact(77, {0x81, 0x09, 0x0A, 0x01, 0x65, 0x01, 0x00, 0xFF}),
            exact(79, {0x81, 0x0D, 0x03, 0x0F, 0xFF}),
            exact(80, {0x81, 0x0D, 0x02, 0x0F, 0xFF}),
            exact(81, {0x81, 0x0D, 0x04, 0x0F, 0xFF}),
            exact(82, {0x81, 0x0D, 0x05, 0x0F, 0xFF}),
            exact(84, {0x81, 0x01, 0x04, 0x0B, 0x02, 0xFF}),
            exact(85, {0x81, 0x01, 0x04, 0x0B, 0x03, 0xFF}),
            exact(86, {0x81, 0x01, 0x04, 0x03, 0x02, 0xFF}),
            exact(87, {0x81, 0x01, 0x04, 0x03, 0x03, 0xFF}),
            exact(88, {0x81, 0x01, 0x04, 0x04, 0x02, 0xFF}),
            exact(89, {0x81, 0x01, 0x04, 0x04, 0x03, 0xFF}),
            exact(91, {0x81, 0x01, 0x04, 0x0A, 0x02, 0xFF}),
            exact(92, {0x81, 0x01, 0x04, 0x0A, 0x03, 0xFF}),
            exact(93, {0x81, 0x01, 0x04, 0x0C, 0x02, 0xFF}),
            exact(94, {0x81, 0x01, 0x04, 0x0C, 0x03, 0xFF}),
            exact(95, {0x81, 0x01, 0x04, 0x0D, 0x02, 0xFF}),
            exact(96, {0x81, 0x01, 0x04, 0x0D, 0x03, 0xFF}),
            exact(97, {0x81, 0x01, 0x04, 0x0E, 0x02, 0xFF}),
            exact(98, {0x81, 0x01, 0x04, 0x0E, 0x03, 0xFF}),
            exact(101, {0x81, 0x0D, 0x06, 0x0F, 0xFF}),
            ending(107, {0x81, 0x0D, 0x08, 0x01, 0x04}, Text::None),
            exact(108, {0x81, 0x09, 0x04, 0x38, 0xFF}),
            exact(109, {0x81, 0x09, 0x04, 0x48, 0xFF}),
            exact(112, {0x81, 0x0B, 0x07, 0x03, 0x02, 0xFF}),
            exact(113, {0x81, 0x0B, 0x07, 0x03, 0x03, 0xFF}),
            exact(114, {0x81, 0x0D, 0x08, 0x01, 0x05, 0xFF}),
        };
        // Where the digit of a ".. FF" rule sits: right after its prefix.
        for (auto& rule : t)
            if (rule.text == Text::DigitAt && rule.at == 0)
                rule.at = static_cast<int>(rule.prefix.size());
        return t;
    }();
    return table;
}

bool matches(const Rule& rule, const unsigned char* m, int n)
{
    const int prefix = static_cast<int>(rule.prefix.size());
    const int min_len = rule.min_len > 0 ? rule.min_len : prefix + 1;
    if (n < min_len || (rule.max_len > 0 && n > rule.max_len))
        return false;
    if (std::memcmp(m, rule.prefix.data(), rule.prefix.size()) != 0)
        return false;
    if (rule.ends_ff && m[n - 1] != 0xFF)
        return false;
    return rule.v_high < 0 || (m[n - 2] >> 4) == rule.v_high;
}

// The display's digit: the character code of "0" plus the value, so values
// above 9 show as the characters after "9".
char digit(unsigned int x)
{
    return static_cast<char>(('0' + x) & 0xFF);
}

unsigned int lowNibbles(const unsigned char* bytes, int count)
{
    unsigned int value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 4) | (bytes[i] & 0x0Fu);
    return value;
}

// Writes a text of at most kViscaOsdTextMin - 1 characters, with or without
// the NUL after it.
class TextOut {
public:
    TextOut(char* text, int* len) : text_(text), len_(len) {}

    void chars(std::initializer_list<char> cs) { put(std::string(cs), false); }
    void literal(const char* s) { put(s, false); }
    void decimal(long long value)
    {
        char buf[kViscaOsdTextMin + 8];
        const int n = std::snprintf(buf, sizeof buf, "%lld", value);
        put(std::string(buf, static_cast<std::size_t>(n)), true);
    }
    void bytes(const unsigned char* from, int count)
    {
        if (!text_ || !len_)
            return;
        std::memcpy(text_, from, static_cast<std::size_t>(count));
        *len_ = count;
    }

private:
    void put(const std::string& s, bool nul)
    {
        if (!text_ || !len_)
            return;
        std::memcpy(text_, s.data(), s.size());
        if (nul)
            text_[s.size()] = '\0';
        *len_ = static_cast<int>(s.size());
    }

    char* text_;
    int* len_;
};

void writeText(const Rule& rule, const unsigned char* m, int n, TextOut& out)
{
    const unsigned int v = m[n - 2];
    const unsigned int nb = ((m[n - 3] & 0x0Fu) << 4) | (v & 0x0Fu);
    switch (rule.text) {
    case Text::None:
        break;
    case Text::Literal:
        out.literal(rule.literal);
        break;
    case Text::Between:
        out.bytes(m + 5, n - 6);
        break;
    case Text::DecV:
        out.decimal(v);
        break;
    case Text::DigitV:
        out.chars({digit(v)});
        break;
    case Text::DigitVLow:
        out.chars({digit(v & 0x0F)});
        break;
    case Text::DigitAt:
        out.chars({digit(m[rule.at])});
        break;
    case Text::DecAt:
        out.decimal(m[rule.at]);
        break;
    case Text::TwoNB:
        out.chars({digit(nb / 10), digit(nb % 10)});
        break;
    case Text::ThreeNB:
        out.chars({digit(nb / 100), digit(nb % 100 / 10), digit(nb % 10)});
        break;
    case Text::ThreeV:
        out.chars({digit(v / 100), digit(v % 100 / 10), digit(v % 10)});
        break;
    case Text::WhiteBalance:
        if (v == 0xEE)
            out.chars({'2', '3', '8'});
        else
            out.chars({digit(v)});
        break;
    case Text::Hundreds: {
        const unsigned int x = lowNibbles(m + n - 5, 4);
        out.chars({digit(x / 1000), digit(x % 1000 / 100), '0', '0'});
        break;
    }
    case Text::DecTailWord:
        out.decimal(lowNibbles(m + n - 5, 4));
        break;
    case Text::DecWordAt4:
        out.decimal(lowNibbles(m + 4, 4));
        break;
    case Text::Dotted:
        out.chars({digit(m[n - 5]), '.', digit(m[n - 4]), '.', digit(m[n - 3]), '.', digit(v)});
        break;
    case Text::DecLong:
        // A 32-bit number shown as the display's signed decimal.
        out.decimal(static_cast<int32_t>(lowNibbles(m + 3, 8)));
        break;
    }
}

// 81 0A 01 12 and 81 0A 01 13 carry their value in one byte or in two
// nibbles; any other length is a broken message.
bool twoFormValue(const unsigned char* m, int n, int* item, TextOut& out)
{
    static const unsigned char kPrefix17[] = {0x81, 0x0A, 0x01, 0x12};
    static const unsigned char kPrefix18[] = {0x81, 0x0A, 0x01, 0x13};
    if (n < 4)
        return false;
    if (std::memcmp(m, kPrefix17, 4) == 0)
        *item = 17;
    else if (std::memcmp(m, kPrefix18, 4) == 0 && m[n - 1] == 0xFF)
        *item = 18;
    else
        return false;

    if (n == 6) {
        out.decimal(m[4]);
    } else if (n == 7) {
        out.decimal(((m[4] & 0x0F) << 4) | (m[5] & 0x0F));
    } else {
        LOG_ERROR("cmd err!");
        *item = kViscaOsdNothing;
    }
    return true;
}

// Focus drive 81 01 04 08 x FF: near (03, 3p) and far (02, 2p) show the
// byte; any other byte but stop is written but not shown.
bool focusStep(const unsigned char* m, int n, int* item, TextOut& out)
{
    static const unsigned char kPrefix[] = {0x81, 0x01, 0x04, 0x08};
    if (n != 6 || std::memcmp(m, kPrefix, 4) != 0 || m[5] != 0xFF || m[4] == 0x00)
        return false;
    const unsigned int x = m[4];
    out.decimal(x);
    if (x == 0x03 || (x >= 0x30 && x <= 0x37))
        *item = 60;
    else if (x == 0x02 || (x >= 0x20 && x <= 0x27))
        *item = 61;
    else
        *item = kViscaOsdNothing;
    return true;
}

}  // namespace

int T_visca_unpacking_osd(unsigned char* msg, int size, char* text, int* text_len)
{
    if (!msg || size <= 0)
        return kViscaOsdNothing;
    if (msg[0] >= 0x82 && msg[0] <= 0x87)
        msg[0] = 0x81;
    if (msg[0] != 0x81)
        return kViscaOsdNothing;

    TextOut out(text, text_len);
    int item = kViscaOsdNothing;
    if (twoFormValue(msg, size, &item, out) || focusStep(msg, size, &item, out))
        return item;
    for (const auto& rule : rules()) {
        if (matches(rule, msg, size)) {
            writeText(rule, msg, size, out);
            return rule.item;
        }
    }
    return kViscaOsdNothing;
}
