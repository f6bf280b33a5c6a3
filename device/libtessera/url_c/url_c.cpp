/*
 * Builds and reads IPC messages over a caller's fixed-size records. url_parse cuts a received text
 * in place into NUL-separated pairs, url_get_value walks those pairs, and T_comm_c_url_unpacket
 * chains the two after checking scheme and service. Packing goes through BoundedWriter, so an
 * oversized message comes out as a prefix of the whole text.
 */
#include "url_c/url_c.h"

#include <cstring>

int url_parse(char* url, char** params, char** end, char** service)
{
    // The end is taken before cutting, since strlen would stop at the first NUL written below.
    char* const textEnd = url + std::strlen(url);
    char* const separator = std::strstr(url, "://");
    if (!separator)
        return 0;
    *separator = '\0';
    char* const name = separator + 3;
    *service = name;
    *end = textEnd;

    char* const question = std::strchr(name, '?');
    if (!question) {
        *params = textEnd;
        return 1;
    }
    *question = '\0';
    *params = question + 1;
    // "a=1&&b" becomes "a=1\0\0b", leaving an empty pair between the two.
    for (char* p = question + 1; p < textEnd; ++p) {
        if (*p == '&')
            *p = '\0';
    }
    return 1;
}

char* url_get_value(const char* key, char* params, char* end)
{
    const std::size_t keyLength = std::strlen(key);
    // Stepping strlen + 1 skips each pair and its NUL (one byte for an empty pair), and the last
    // pair's NUL is the text's own terminator, so the walk lands exactly on end.
    for (char* pair = params; pair < end; pair += std::strlen(pair) + 1) {
        if (std::strncmp(pair, key, keyLength) != 0)
            continue;
        if (pair[keyLength] == '=')
            return pair + keyLength + 1;
        // Checking the byte after the key keeps "funcx" from matching "func"; an empty key matches
        // the first empty pair.
        if (pair[keyLength] == '\0')
            return pair + keyLength;
    }
    return nullptr;
}

namespace {

// Appends into a fixed buffer and stops for good at the first text that
// does not fit, keeping room for the NUL.
class BoundedWriter {
public:
    // One byte is held back for the NUL, so used_ never exceeds size - 1; callers pass a positive
    // size.
    BoundedWriter(char* buf, int size) : buf_(buf), capacity_(size - 1) {}

    void append(const char* text, std::size_t length)
    {
        if (full_)
            return;
        const std::size_t room = static_cast<std::size_t>(capacity_ - used_);
        // Only the part that fits is copied, and full_ keeps every later text out, so the result
        // is a prefix: size 5 gives "tamv".
        if (length > room) {
            length = room;
            full_ = true;
        }
        std::memcpy(buf_ + used_, text, length);
        used_ += static_cast<int>(length);
    }
    void append(const char* text) { append(text, std::strlen(text)); }

    bool full() const { return full_; }
    int finish()
    {
        buf_[used_] = '\0';
        return used_;
    }

private:
    char* buf_;
    int capacity_;
    int used_ = 0;
    bool full_ = false;
};

}  // namespace

int T_comm_c_url_packet(const char* service, char* buf, int size, const T_comm_url_param_t* params,
                        int count)
{
    if (!buf || size <= 0)
        return 0;

    BoundedWriter out(buf, size);
    out.append(kUrlScheme);
    out.append(service);
    out.append("?");
    for (int i = 0; i < count && !out.full(); ++i) {
        if (i > 0)
            out.append("&");
        out.append(params[i].key);
        out.append("=");
        // A value field need not hold its NUL: read no further than the field.
        out.append(params[i].value, strnlen(params[i].value, kUrlValueSize));
    }
    return out.finish();
}

int T_comm_c_url_unpacket(char* msg, const char* service, T_comm_url_param_t* params, int count)
{
    if (!msg || std::strncmp(msg, kUrlScheme, kUrlSchemeLength) != 0)
        return 0;

    char* pairs = nullptr;
    char* end = nullptr;
    char* name = nullptr;
    if (!url_parse(msg, &pairs, &end, &name))
        return 0;
    if (std::strcmp(name, service) != 0)
        return 0;
    // Only a count of zero or less reaches this point with params untouched, which may then be
    // null.
    if (count <= 0)
        return 1;

    for (int i = 0; i < count; ++i) {
        const char* value = url_get_value(params[i].key, pairs, end);
        if (!value)
            continue;
        // Clearing the whole field first leaves it NUL-terminated with no tail of an older, longer
        // value.
        std::memset(params[i].value, 0, kUrlValueSize);
        std::strncpy(params[i].value, value, kUrlValueSize - 1);
    }
    return 1;
}
