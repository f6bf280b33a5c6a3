#pragma once
// The firmware transfer protocol as the daemon speaks it: the frame codec
// (shared by the TCP receive server here and by the serial writer of the
// controller download) and the receive server on TCP port 2688.
//
// A transfer is handshake 5A A5, start 5A 01, length 5A 03 + 32-bit length
// (TCP only), data packets of 2054 bytes, finish 5A 02; every accepted frame
// is answered by CC DD. Multi-byte numbers are big-endian.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace transfer {

constexpr std::uint8_t kFrameMark = 0x5A;
constexpr std::uint8_t kHandshake = 0xA5;
constexpr std::uint8_t kStart = 0x01;
constexpr std::uint8_t kFinish = 0x02;
constexpr std::uint8_t kLength = 0x03;
constexpr std::uint8_t kDataKind = 0x31;
constexpr std::uint8_t kAck[2] = {0xCC, 0xDD};

constexpr std::size_t kShortFrameSize = 2;
constexpr std::uint8_t kHandshakeFrame[kShortFrameSize] = {kFrameMark, kHandshake};
constexpr std::uint8_t kStartFrame[kShortFrameSize] = {kFrameMark, kStart};
constexpr std::uint8_t kFinishFrame[kShortFrameSize] = {kFrameMark, kFinish};
constexpr std::size_t kLengthFrameSize = 6;
constexpr std::size_t kPayloadSize = 2048;
// Kind byte, 32-bit address, 2048 data bytes, 8-bit sum.
constexpr std::size_t kDataPacketSize = 1 + 4 + kPayloadSize + 1;
constexpr std::size_t kSumOffset = kDataPacketSize - 1;

// On TCP the address is the byte offset and a short packet is filled with
// 00; on a serial line it is the flash address and the fill is FF.
constexpr std::uint8_t kTcpFill = 0x00;
constexpr std::uint8_t kSerialFill = 0xFF;
constexpr std::uint32_t kSerialFlashBase = 0x08000800;

// Arithmetic sum of the 2052 bytes behind the kind byte (address and the
// whole data field, fill included); the packet carries its low 8 bits.
std::uint32_t packet_total(const std::uint8_t* packet);
bool packet_sum_ok(const std::uint8_t* packet);

// Fills `packet` (kDataPacketSize bytes): kind, address, `n` <= 2048 bytes of
// `data`, then `fill` up to 2048, then the sum.
void make_data_packet(std::uint8_t* packet, std::uint32_t address, const std::uint8_t* data,
                      std::size_t n, std::uint8_t fill);
void make_length_frame(std::uint8_t* frame, std::uint32_t length);
std::uint32_t length_of(const std::uint8_t* frame);
void put_be32(std::uint8_t* at, std::uint32_t value);
std::uint32_t get_be32(const std::uint8_t* at);
bool is_frame(const std::uint8_t* frame, std::uint8_t second);
bool is_ack(const std::uint8_t* answer);

}  // namespace transfer

// The receive callbacks, called on the server's thread.
//   open:  once per transfer, after the length frame was acknowledged;
//          negative when the package file could not be created.
//   close: once at the end of every transfer that got past the length frame,
//          with 1 when the transfer is complete, else 0.
//   write: for each data packet whose sum is right, with the bytes still
//          missing of the announced length (0 once nothing is missing);
//          negative when they could not be stored.
struct File_operate_s {
    std::function<int()> open;
    std::function<void(unsigned char complete)> close;
    std::function<int(const void* data, std::uint32_t len)> write;
};

constexpr std::uint16_t kUpgradePort = 2688;
// Every frame must arrive whole within this time of its first byte (the
// handshake within this time of the accept), a peer that sends nothing for
// this long is dropped, and so is one that leaves an answer unread for this
// long: a peer that dribbles its bytes or never reads cannot hold the server,
// which serves one connection at a time.
constexpr int kUpgradeFrameTimeoutMs = 10000;

// Reads exactly `len` bytes: 0, or -1 after logging why (peer closed, receive
// error or time-out, or a frame that needed more than 11 pieces).
int read_file(int sock, void* buf, int len);

// Listens on `port` of every local IPv4 address (0 picks a free port); the
// socket, or -1 after logging "socket error.", "bind error." or "listen error.".
int upgrade_server_listen(std::uint16_t port);

// Runs one transfer on an accepted connection and closes it. A frame that
// does not arrive whole in time fails like a failed read; an answer that
// cannot be sent in time ends the transfer as incomplete.
void upgrade_server_connection(int conn, const File_operate_s& ops,
                               int frame_timeout_ms = kUpgradeFrameTimeoutMs);

// Serves connections on `listen_fd` one at a time. With `stop` given, it
// returns soon after *stop becomes true (checked between connections);
// without, it never returns. The listening socket stays the caller's.
void upgrade_server_serve(int listen_fd, const File_operate_s& ops,
                          const std::atomic<bool>* stop = nullptr,
                          int frame_timeout_ms = kUpgradeFrameTimeoutMs);

// The daemon's server: listens on port 2688 and serves for ever. Returns -1
// only when the listening socket cannot be set up.
int startUpgradeServer(File_operate_s ops);
