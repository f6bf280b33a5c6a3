#pragma once
// A writer of the firmware transfer protocol over TCP for tests and the
// benchmark. It builds its frames by hand, not with the daemon's codec, so a
// fault in the codec cannot hide itself; frames can be sent whole, in pieces
// or damaged.

#include <cstdint>
#include <string>
#include <vector>

namespace windlass_testing {

std::string handshake_frame();
std::string start_frame();
std::string finish_frame();
std::string length_frame(std::uint32_t length);
// Data packet at `offset` with the package bytes from there (at most 2048),
// filled with 00; `sum_delta` damages the sum byte.
std::string data_packet(const std::string& package, std::uint32_t offset, int sum_delta = 0);

class TransferWriter {
public:
    // Connects to address:port (loopback unless told otherwise).
    explicit TransferWriter(std::uint16_t port, const std::string& address = "127.0.0.1");
    ~TransferWriter();
    TransferWriter(const TransferWriter&) = delete;
    TransferWriter& operator=(const TransferWriter&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // False when the reader closed, or took nothing for half a minute.
    bool send_bytes(const std::string& bytes);
    // Sends `bytes` as `pieces` separate sends with a short pause between
    // them, so the reader sees them arrive piece by piece.
    bool send_in_pieces(const std::string& bytes, std::size_t pieces, int pause_ms = 5);
    // Up to two bytes of answer; empty when none came within the time-out or
    // the reader closed the connection.
    std::string read_answer(int timeout_ms = 2000);
    // One frame and its answer.
    std::string exchange(const std::string& frame, int timeout_ms = 2000);
    // True when the reader has closed its side (reading gives end of file).
    bool closed_by_peer(int timeout_ms = 2000);

    // Handshake, start, length, every data packet (the last one as the
    // protocol defines it), finish; true when every frame got CC DD within
    // `answer_timeout_ms`.
    bool send_package(const std::string& package, int answer_timeout_ms = 2000);

    // Closes with a reset instead of an orderly close.
    void reset();
    void close();

private:
    bool send_bytes(const char* bytes, std::size_t size);

    int fd_ = -1;
};

extern const std::string kAck;

}  // namespace windlass_testing
