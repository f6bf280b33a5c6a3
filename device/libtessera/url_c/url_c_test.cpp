/*
 * Tests packing and unpacking of messages over records, and url_parse with url_get_value on their
 * own. Records keeps each key's text alive for the records that point to it. pack checks that the
 * returned count matches the written text and that nothing was written past the buffer's size.
 */
#include "url_c/url_c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Records with keys that outlive them, and the given values.
struct Records {
    // keys is sized once and not resized afterwards, so the c_str pointers stored in items stay
    // valid while the Records lives.
    explicit Records(const Pairs& pairs) : keys(pairs.size())
    {
        items.resize(pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            keys[i] = pairs[i].first;
            items[i].key = keys[i].c_str();
            std::memset(items[i].value, 0, sizeof items[i].value);
            // Copying at most 255 characters over a cleared field leaves every value
            // NUL-terminated.
            std::strncpy(items[i].value, pairs[i].second.c_str(), sizeof items[i].value - 1);
        }
    }
    std::vector<std::string> keys;
    std::vector<T_comm_url_param_t> items;
};

std::string pack(const char* service, const Records& records, int size = 1024)
{
    // The 16 extra '#' bytes after size act as a guard that the packer must leave alone.
    std::vector<char> buf(static_cast<std::size_t>(size) + 16, '#');
    const int written = T_comm_c_url_packet(service, buf.data(), size, records.items.data(),
                                            static_cast<int>(records.items.size()));
    // Reading up to the first NUL relies on the packer writing one within size.
    const std::string text(buf.data());
    EXPECT_EQ(written, static_cast<int>(text.size()));
    // Nothing past the buffer's size.
    for (std::size_t i = static_cast<std::size_t>(size); i < buf.size(); ++i)
        EXPECT_EQ(buf[i], '#') << "byte " << i << " written past a buffer of " << size;
    return text;
}

}  // namespace

TEST(UrlC, PacksRecordsInArrayOrder)
{
    // The cases cover no records (the trailing "?" stays), a value holding "=" packed as is, and
    // an empty service name.
    struct Case {
        const char* service;
        Pairs records;
        std::string text;
    } cases[] = {
        {"upgrade", {}, "tamvel://upgrade?"},
        {"upgrade", {{"func", "upgrade_status"}}, "tamvel://upgrade?func=upgrade_status"},
        {"upgrade", {{"step", "finish"}, {"func", "mcu"}}, "tamvel://upgrade?step=finish&func=mcu"},
        {"ptz", {{"a", ""}, {"b", "x=y"}}, "tamvel://ptz?a=&b=x=y"},
        {"", {{"k", "v"}}, "tamvel://?k=v"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pack(c.service, Records(c.records)), c.text);
}

TEST(UrlC, PackCutsAtTheBufferSizeAndStops)
{
    const Records records({{"func", "upgrade_status"}, {"pid", "42"}});
    const std::string whole = "tamvel://upgrade?func=upgrade_status&pid=42";
    for (int size = 1; size <= static_cast<int>(whole.size()) + 3; ++size) {
        const std::string expected = whole.substr(0, static_cast<std::size_t>(size - 1));
        EXPECT_EQ(pack("upgrade", records, size), expected) << "size " << size;
    }
}

TEST(UrlC, PackWritesNothingForSizeZeroOrLess)
{
    const Records records(Pairs{{"func", "x"}});
    // The buffer must come back untouched, not even NUL-terminated.
    for (int size : {0, -1, -1000}) {
        char buf[8] = "#######";
        EXPECT_EQ(T_comm_c_url_packet("upgrade", buf, size, records.items.data(), 1), 0);
        EXPECT_STREQ(buf, "#######") << "size " << size;
    }
}

TEST(UrlC, PackReadsAValueFieldNoFurtherThanItsSize)
{
    // A record whose value field was filled to the brim, with no NUL in it,
    // followed in memory by bytes that must not appear in the message.
    struct {
        // The record is followed in memory by the X bytes, so reading past the 256 'v' bytes would
        // pull them into the message.
        T_comm_url_param_t record;
        char after[16];
    } memory;
    memory.record.key = "k";
    std::memset(memory.record.value, 'v', sizeof memory.record.value);
    std::memset(memory.after, 'X', sizeof memory.after);
    std::vector<char> buf(1024);
    const int written = T_comm_c_url_packet("s", buf.data(), 1024, &memory.record, 1);
    const std::string text(buf.data());
    EXPECT_EQ(text, "tamvel://s?k=" + std::string(256, 'v'));
    EXPECT_EQ(written, static_cast<int>(text.size()));
}

TEST(UrlC, UnpackFillsTheRecordsWhoseKeysAppear)
{
    // "&&" leaves an empty pair that matches no key, a bare "pid" yields the empty string, and
    // "a=b" keeps its "=" because only the first one separates.
    struct Case {
        std::string message;
        int accepted;
        std::vector<std::string> values;  // of the records func, pid, pname
    } cases[] = {
        {"tamvel://upgrade?func=upgrade_status&&pid", 1, {"upgrade_status", "", "old"}},
        {"tamvel://upgrade?pname=a=b&func=x", 1, {"x", "old", "a=b"}},
        // The first of two pairs with one key wins.
        {"tamvel://upgrade?func=first&func=second", 1, {"first", "old", "old"}},
        // A key that only begins with the wanted one does not match it.
        {"tamvel://upgrade?funcx=1&pidpid=2", 1, {"old", "old", "old"}},
        {"tamvel://upgrade", 1, {"old", "old", "old"}},
        {"tamvel://upgrade?", 1, {"old", "old", "old"}},
        {"tamvel://upgrade?&&&", 1, {"old", "old", "old"}},
        {"tamvel://upgradex?func=1", 0, {"old", "old", "old"}},
        {"tamvel://upgrad?func=1", 0, {"old", "old", "old"}},
        {"tamvel:/upgrade?func=1", 0, {"old", "old", "old"}},
        {"other://upgrade?func=1", 0, {"old", "old", "old"}},
        {"", 0, {"old", "old", "old"}},
    };
    for (const auto& c : cases) {
        // Fresh records for each case, so every value starts as "old".
        Records records({{"func", "old"}, {"pid", "old"}, {"pname", "old"}});
        // The message is copied into writable memory with its NUL, since unpacking cuts it in
        // place.
        std::vector<char> text(c.message.begin(), c.message.end());
        text.push_back('\0');
        EXPECT_EQ(T_comm_c_url_unpacket(text.data(), "upgrade", records.items.data(), 3), c.accepted)
            << c.message;
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_STREQ(records.items[i].value, c.values[i].c_str()) << c.message << " key " << records.keys[i];
    }
}

TEST(UrlC, UnpackKeepsTheFirst255CharactersOfALongValue)
{
    Records records(Pairs{{"value", "old value that is longer than the new one"}});
    std::string message = "tamvel://upgrade?value=" + std::string(300, 'z');
    EXPECT_EQ(T_comm_c_url_unpacket(message.data(), "upgrade", records.items.data(), 1), 1);
    // 300 characters arrive, and the field keeps 255 plus the NUL.
    EXPECT_EQ(std::string(records.items[0].value), std::string(255, 'z'));
    // The rest of the field was cleared, not left from the old value.
    Records shorter(Pairs{{"value", std::string(200, 'o')}});
    std::string small = "tamvel://upgrade?value=ab";
    EXPECT_EQ(T_comm_c_url_unpacket(small.data(), "upgrade", shorter.items.data(), 1), 1);
    // Bytes 2 to 255 must be zero, although the old value filled 200 of them.
    for (int i = 2; i < kUrlValueSize; ++i)
        EXPECT_EQ(shorter.items[0].value[i], '\0') << "byte " << i;
}

TEST(UrlC, UnpackWithNoRecordsStillChecksTheMessage)
{
    std::string good = "tamvel://upgrade?func=1";
    std::string other = "tamvel://ptz?func=1";
    // Null records are accepted when the count is zero or less, and the scheme and service are
    // still checked.
    EXPECT_EQ(T_comm_c_url_unpacket(good.data(), "upgrade", nullptr, 0), 1);
    EXPECT_EQ(T_comm_c_url_unpacket(other.data(), "upgrade", nullptr, 0), 0);
    std::string negative = "tamvel://upgrade";
    EXPECT_EQ(T_comm_c_url_unpacket(negative.data(), "upgrade", nullptr, -3), 1);
}

TEST(UrlParse, CutsTheTextInPlace)
{
    char text[] = "tamvel://svc?a=1&&b&c=x=y";
    char* pairs = nullptr;
    char* end = nullptr;
    char* service = nullptr;
    ASSERT_EQ(url_parse(text, &pairs, &end, &service), 1);
    // The NUL placed over ":" ends the first string at "tamvel".
    EXPECT_STREQ(text, "tamvel");
    EXPECT_STREQ(service, "svc");
    // end points at the text's original terminator, one byte before the array's end.
    EXPECT_EQ(end, text + sizeof text - 1);
    // The 12 bytes are "a=1", two NULs for the empty pair, "b", a NUL and "c=x=y".
    EXPECT_EQ(std::string(pairs, end), std::string("a=1\0\0b\0c=x=y", 12));

    struct Lookup {
        const char* key;
        const char* value;  // null: absent
    } lookups[] = {{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"", ""}, {"d", nullptr}, {"c=x", "y"}};
    for (const auto& l : lookups) {
        const char* value = url_get_value(l.key, pairs, end);
        if (!l.value)
            EXPECT_EQ(value, nullptr) << "key " << l.key;
        else
            EXPECT_STREQ(value, l.value) << "key " << l.key;
    }
}

TEST(UrlParse, WithoutQuestionMarkOrScheme)
{
    // url_parse itself takes any scheme; only unpacking insists on tamvel.
    char bare[] = "x://only-service";
    char* pairs = nullptr;
    char* end = nullptr;
    char* service = nullptr;
    ASSERT_EQ(url_parse(bare, &pairs, &end, &service), 1);
    EXPECT_STREQ(service, "only-service");
    // With no "?", pairs equals end, so no lookup ever walks a pair.
    EXPECT_EQ(pairs, end);
    EXPECT_EQ(url_get_value("only", pairs, end), nullptr);

    // "tamvel:/" has no "://", so nothing is cut and 0 comes back.
    char none[] = "tamvel:/svc?a=1";
    EXPECT_EQ(url_parse(none, &pairs, &end, &service), 0);
}
