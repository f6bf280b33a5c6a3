// Feeds arbitrary bytes, as a controller could send them, to the VISCA
// parser and the on-screen-display classifier. Neither may read past the
// message nor write past a buffer sized by its stated rule, and what they
// report must stay within what arrived.
//
// Built with clang as a libFuzzer target; every build also makes a replay
// program of it with the library's replay main (testing/fuzz_replay.cpp),
// which runs the files named on its command line through the same entry point.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libvisca/visca_osd.h"
#include "libvisca/visca_parse.h"
#include "logger/logger.h"
#include "testing/fuzz_support.h"

namespace {

// Longer than any UDP datagram a controller could send.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size > kMaxInput)
        return 0;
    fuzzQuietLogger();
    const int n = static_cast<int>(size);

    // Every buffer is exactly as large as its rule asks, so that a write or
    // read past it is caught by the address sanitizer.
    const std::vector<unsigned char> received(data, data + size);
    std::vector<unsigned char> inside(size);
    int inside_len = -1;
    const int result = t_visca_unpacking(received.data(), n, inside.data(), &inside_len);
    if (result == kViscaBrokenIpFrame) {
        fuzzCheck(inside_len == -1);
    } else {
        fuzzCheck(inside_len >= 0 && inside_len <= n);
        fuzzCheck(result >= kViscaIpControl);
        inside.resize(static_cast<std::size_t>(inside_len));
        fuzzCheck(t_visca_tcp_unpacking(inside.data(), inside_len) == (result == kViscaIpControl ? -1 : result));
    }

    int func_id = -99;
    t_visca_unpacking_command(received.data(), n, &func_id);
    fuzzCheck(func_id >= 0);

    std::vector<unsigned char> message(received);
    const std::size_t room = std::max<std::size_t>(size, kViscaOsdTextMin);
    std::vector<char> text(room);
    int text_len = -1;
    const int item = T_visca_unpacking_osd(message.data(), n, text.data(), &text_len);
    fuzzCheck(item >= 0 && item <= kViscaOsdNothing);
    fuzzCheck(text_len < static_cast<int>(room));
    return 0;
}
