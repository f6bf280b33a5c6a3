// Feeds arbitrary server output to the client's reply reader: the length
// prefix and body come from another process and must never make the client
// read or write past its buffer, or hand over a buffer it did not fill.
//
// Input: the first byte picks where the reply goes (0: a buffer the reader
// allocates; n: a caller's buffer of 4 * n bytes); the rest is what the
// server wrote before closing.
//
// Built with clang as a libFuzzer target; every build also makes a replay
// program of it with the library's replay main (testing/fuzz_replay.cpp),
// which runs the files named on its command line through the same entry point.

#include "liblocalComm/localsocket_frame.h"
#include "logger/logger.h"
#include "testing/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// More than this would not fit the socket's buffer before anyone reads.
constexpr std::size_t kMaxServerBytes = 32 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    fuzzQuietLogger();
    const std::size_t room = static_cast<std::size_t>(data[0]) * 4;
    const uint8_t* server = data + 1;
    const std::size_t serverSize = size - 1 < kMaxServerBytes ? size - 1 : kMaxServerBytes;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    const std::size_t written = fuzzSendAll(pair[1], server, serverSize);
    ::shutdown(pair[1], SHUT_WR);

    // The caller's buffer is exactly its stated size, so any write past it
    // is caught by the address sanitizer.
    std::vector<char> own(room);
    char* reply = room > 0 ? own.data() : nullptr;
    int reply_len = static_cast<int>(room);
    const int result = ipc_frame::read_reply(pair[0], &reply, &reply_len);

    fuzzCheck(result == 0 ? reply_len > 0 : reply_len <= 0);
    fuzzCheck(reply_len <= static_cast<int>(written));
    if (room > 0) {
        fuzzCheck(reply == own.data());
        fuzzCheck(reply_len <= static_cast<int>(room));
    } else if (result == 0) {
        fuzzCheck(reply != nullptr && reply[reply_len] == '\0');
        std::free(reply);
    } else {
        fuzzCheck(reply == nullptr);
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
