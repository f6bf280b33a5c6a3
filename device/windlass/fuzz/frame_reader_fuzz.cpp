// Feeds arbitrary bytes, as any peer on the camera's network could send them
// to port 2688, through the receive server's frame reader. Whatever arrives,
// the callbacks keep their rules: `open` at most once and only after the
// length frame, `write` only between `open` and `close` and never with more
// than a packet's data, never more stored than announced, `close` exactly
// once after `open`, and "complete" only for exactly the announced bytes.
//
// Built with clang as a libFuzzer target; every build also makes a replay
// program of it with the device library's replay main, which runs the files
// named on its command line through the same entry point.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "download.h"
#include "testing/fuzz_support.h"

namespace {

// Well within what a local stream socket holds before anyone reads, so the
// whole input is queued up front and the reader never waits.
constexpr std::size_t kMaxStream = 64 * 1024;
constexpr std::size_t kLengthAt = 2 + 2 + 2;  // handshake, start, then the length frame's kind

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzzQuietLogger();
    if (size > kMaxStream)
        size = kMaxStream;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    const std::size_t written = fuzzSendAll(pair[1], data, size);
    // The reader sees the bytes, then the end. Its answers stay unread, as
    // with a writer that sends everything up front; the few that one input
    // can earn fit the socket's buffer.
    ::shutdown(pair[1], SHUT_WR);

    int opens = 0;
    int closes = 0;
    bool complete = false;
    std::string stored;
    File_operate_s ops;
    ops.open = [&] {
        fuzzCheck(opens == 0 && closes == 0);
        ++opens;
        return 0;
    };
    ops.write = [&](const void* bytes, std::uint32_t n) {
        fuzzCheck(opens == 1 && closes == 0);
        fuzzCheck(n <= transfer::kPayloadSize);
        stored.append(static_cast<const char*>(bytes), n);
        return 0;
    };
    ops.close = [&](unsigned char done) {
        fuzzCheck(opens == 1 && closes == 0);
        fuzzCheck(done == 0 || done == 1);
        ++closes;
        complete = done == 1;
    };
    upgrade_server_connection(pair[0], ops, 1000);
    ::close(pair[1]);

    fuzzCheck(closes == opens);
    if (opens == 1) {
        // The length frame is the third frame, behind two 2-byte frames.
        fuzzCheck(written >= kLengthAt + 4);
        const std::uint32_t announced = transfer::get_be32(data + kLengthAt);
        fuzzCheck(stored.size() <= announced);
        // Each stored byte is one of the 2048 data bytes of a packet.
        fuzzCheck(stored.size() <= (written / transfer::kDataPacketSize) * transfer::kPayloadSize);
        fuzzCheck(!complete || stored.size() == announced);
    }
    return 0;
}
