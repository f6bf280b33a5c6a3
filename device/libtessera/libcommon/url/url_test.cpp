#include "libcommon/url/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace {

using tessera_test::LogCapture;

using Map = std::map<std::string, std::string>;

// The unpacker takes a writable char buffer, so the message is copied with a NUL appended; an
// empty message becomes a buffer holding only that NUL.
int unpack(const std::string& message, const char* service, Map& params)
{
    std::vector<char> text(message.begin(), message.end());
    text.push_back('\0');
    return T_comm_url_unpacket(text.data(), service, params);
}

}  // namespace

// Pairs come out in std::map order, which compares bytes: "QueryRestart" (Q is 0x51) sorts before
// "func" (f is 0x66). An empty map still ends in "?", and '=' inside a value is written as it is.
TEST(Url, PacksPairsInByteWiseKeyOrder)
{
    struct Case {
        Map params;
        std::string text;
    } cases[] = {
        {{}, "tamvel://upgrade?"},
        {{{"step", "verifying"}, {"func", "mcu"}}, "tamvel://upgrade?func=mcu&step=verifying"},
        {{{"func", "process"}, {"QueryRestart", "1"}, {"pid", "7"}},
         "tamvel://upgrade?QueryRestart=1&func=process&pid=7"},
        {{{"value", "a=b=c"}, {"empty", ""}}, "tamvel://upgrade?empty=&value=a=b=c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(T_comm_url_packet("upgrade", c.params), c.text);
}

// Only keys already in the map are filled: "extra" is dropped, the first "func" wins, a bare "pid"
// gets an empty value, a value splits at its first '=' only, and "upgrade_more" is refused. A
// 2000-byte unknown pair does not stop the key after it.
TEST(Url, UnpacksOnlyTheKeysTheMapHolds)
{
    const Map defaults = {{"func", "none"}, {"pid", "0"}, {"pname", "nobody"}};
    struct Case {
        std::string message;
        int accepted;
        Map result;
    } cases[] = {
        {"tamvel://upgrade?func=upgrade_status&&pid", 1,
         {{"func", "upgrade_status"}, {"pid", ""}, {"pname", "nobody"}}},
        {"tamvel://upgrade?func=process&pid=12&pname=bellwether&extra=1", 1,
         {{"func", "process"}, {"pid", "12"}, {"pname", "bellwether"}}},
        {"tamvel://upgrade?func=a&func=b", 1, {{"func", "a"}, {"pid", "0"}, {"pname", "nobody"}}},
        {"tamvel://upgrade?pname=x=y", 1, {{"func", "none"}, {"pid", "0"}, {"pname", "x=y"}}},
        {"tamvel://upgrade", 1, defaults},
        {"tamvel://upgrade_more?func=a", 0, defaults},
        {"tamvel://upgrade?" + std::string(2000, 'q') + "&func=long", 1,
         {{"func", "long"}, {"pid", "0"}, {"pname", "nobody"}}},
    };
    for (const auto& c : cases) {
        Map params = defaults;
        EXPECT_EQ(unpack(c.message, "upgrade", params), c.accepted) << c.message;
        EXPECT_EQ(params, c.result) << c.message;
    }
}

TEST(Url, KeepsAWholeLongValue)
{
    Map params = {{"value", ""}};
    const std::string path(600, 'p');
    ASSERT_EQ(unpack("tamvel://upgrade?value=" + path, "upgrade", params), 1);
    EXPECT_EQ(params["value"], path);
}

TEST(Url, RoundTripsThroughPackAndUnpack)
{
    const Map sent = {{"func", "upgrade_start"}, {"value", "/var/pkg=1.bin"}, {"QueryRestart", "0"}};
    // Each received value starts different from the sent one, so equality shows every key was
    // overwritten.
    Map received = {{"func", ""}, {"value", ""}, {"QueryRestart", "1"}};
    ASSERT_EQ(unpack(T_comm_url_packet("upgrade", sent), "upgrade", received), 1);
    EXPECT_EQ(received, sent);
}

// Only a wrong or cut scheme, the empty message included, logs exactly one error line; another
// service is refused silently. The map stays untouched either way.
TEST(Url, ForeignSchemeIsLoggedOtherRefusalsAreNot)
{
    struct Case {
        std::string message;
        bool logged;
    } cases[] = {
        {"http://upgrade?func=a", true},
        {"tamvel:/upgrade?func=a", true},
        {"tamvel", true},
        {"", true},
        {"tamvel://ptz?func=a", false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Map params = {{"func", "keep"}};
        EXPECT_EQ(unpack(c.message, "upgrade", params), 0) << c.message;
        EXPECT_EQ(params["func"], "keep");
        const auto lines = log.lines();
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u) << c.message;
            EXPECT_NE(lines[0].find("[error]"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("url head unmatch!"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.message;
        }
    }
}
