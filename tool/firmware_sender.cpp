/*
 * Sends a firmware package over TCP as a stop-and-wait exchange: each frame waits for a two-byte
 * answer before the next one goes out. sendFirmware connects, reads the whole package through
 * readWholeFile and then walks a step machine. Handshake, start and length frames repeat until
 * acknowledged, 2048-byte data packets follow in order, and a finish frame ends the transfer.
 * Progress goes through the shared lastSentPercent, so only changed percentages reach the
 * callback.
 */
#include "firmware_sender.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include "debug_output.h"
#include "platform/files.h"
#include "platform/net.h"

std::atomic<int> lastSentPercent{0};

namespace {

constexpr std::uint16_t kUpgradePort = 2688;
constexpr int kConnectTimeoutMs = 500;
constexpr int kAnswerTimeoutMs = 1000;
constexpr std::size_t kPayloadSize = 2048;
// A data packet is a marker byte, a 32-bit big-endian offset, the payload and one checksum byte,
// 2054 bytes in all.
constexpr std::size_t kPacketSize = 1 + 4 + kPayloadSize + 1;
// The length frame carries the size as 32 bits, and the offsets count in a
// signed 32-bit position.
constexpr std::int64_t kMaxPackageSize = std::int64_t(1) << 31;

// This is the order the frames go out in; the code advances by adding one, so the entries must
// keep this order.
enum Step { Handshake, Start, Length, Data, Finish, FinishSent };

// The most significant byte goes first: 0x01020304 becomes 01 02 03 04.
void putBigEndian32(unsigned char* at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

}  // namespace

std::unique_ptr<unsigned char[]> readWholeFile(const std::string& path, std::int64_t& size, std::int64_t maxSize)
{
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> file(platform::openFile(path, "rb"));
    if (!file) {
        int error = errno;
        debugLine("Could not open file " + path);
        debugLine(std::string("Error: ") + std::strerror(error));
        return nullptr;
    }
    size = platform::fileSize(file.get());
    if (size < 0) {
        debugLine("Could not read file " + path);
        return nullptr;
    }
    // A file of exactly maxSize bytes is refused as well.
    if (size >= maxSize) {
        debugLine("File too large: " + path + " (" + std::to_string(size) + " bytes)");
        return nullptr;
    }
    // The buffer is one byte longer than the file to hold the closing zero; nothrow turns a failed
    // allocation into null.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[static_cast<std::size_t>(size) + 1]);
    if (!buffer) {
        errno = ENOMEM;
        std::perror("Memory allocation failed");
        return nullptr;
    }
    // A file that shrank, or cannot be read, would otherwise go out padded
    // with whatever the buffer held.
    const std::size_t wanted = static_cast<std::size_t>(size);
    if (std::fread(buffer.get(), 1, wanted, file.get()) != wanted) {
        debugLine("Could not read file " + path);
        return nullptr;
    }
    buffer[wanted] = 0;
    return buffer;
}

bool sendFirmware(const std::string& packagePath, const std::string& cameraAddress,
                  const std::function<void(int)>& progress, const TransferLimits& limits)
{
    if (platform::startNetworking() != 0) {
        debugLine("WSAStartup failed.");
        return false;
    }
    platform::TcpClient sock;
    if (!sock.open()) {
        debugLine("Error creating socket for " + cameraAddress);
        return false;
    }
    platform::ConnectResult connected = sock.connect(cameraAddress, kUpgradePort, kConnectTimeoutMs);
    if (connected.status == platform::ConnectStatus::InvalidAddress) {
        debugLine("Invalid address: " + cameraAddress);
        return false;
    }
    if (connected.status != platform::ConnectStatus::Connected) {
        debugLine("Connection failed for " + cameraAddress);
        return false;
    }
    sock.setTimeouts(kAnswerTimeoutMs, kAnswerTimeoutMs);
    // A data packet spans two segments on an ordinary link; without this the
    // second one waits for the camera's delayed acknowledgement.
    sock.setNoDelay(true);

    std::int64_t fileSize = 0;
    std::unique_ptr<unsigned char[]> package = readWholeFile(packagePath, fileSize, kMaxPackageSize);
    // An empty package ends the transfer here, before any frame is sent or any progress is posted.
    if (!package || fileSize == 0)
        return false;

    unsigned char frame[kPacketSize];
    Step step = Handshake;
    std::int64_t sendPos = 0;
    int exchanges = 0;
    bool completed = false;
    for (;;) {
        // Control frames are two bytes: 0x5A and a code.
        std::size_t frameSize = 2;
        frame[0] = 0x5A;
        switch (step) {
        case Handshake:
            frame[1] = 0xA5;
            break;
        case Start:
            frame[1] = 0x01;
            break;
        case Length:
            frame[1] = 0x03;
            putBigEndian32(frame + 2, static_cast<std::uint32_t>(fileSize));
            frameSize = 6;
            break;
        case Data: {
            // The last packet is the first one that reaches past the end;
            // for a size that is a multiple of 2048 it carries no data.
            std::size_t length = kPayloadSize;
            // For 5000 bytes, the packets at 0 and 2048 are full; at 4096 the end is passed, so
            // 904 bytes go and the finish step follows. For 4096 bytes, the third packet, at 4096,
            // has length 0.
            if (sendPos + static_cast<std::int64_t>(kPayloadSize) > fileSize) {
                length = static_cast<std::size_t>(fileSize - sendPos);
                step = Finish;
            }
            frame[0] = 0x31;
            putBigEndian32(frame + 1, static_cast<std::uint32_t>(sendPos));
            std::memcpy(frame + 5, package.get() + sendPos, length);
            // Only the last packet has room left over; its fill is 00.
            std::memset(frame + 5 + length, 0, kPayloadSize - length);
            unsigned sum = 0;
            // The sum covers the offset and payload bytes but leaves out the marker and the
            // checksum slot; only its low eight bits are sent.
            for (std::size_t i = 1; i < kPacketSize - 1; ++i)
                sum += frame[i];
            frame[kPacketSize - 1] = static_cast<unsigned char>(sum);
            frameSize = kPacketSize;

            sendPos += static_cast<std::int64_t>(length);
            // For 5000 bytes the posted values are 40, 81 and 100.
            int percent = static_cast<int>(sendPos * 100 / fileSize);
            // A percentage equal to the stored one is not posted, even when it was stored by an
            // earlier transfer.
            if (lastSentPercent.exchange(percent) != percent && progress)
                progress(percent);
            if (step == Finish)
                debugLine("sendPos=" + std::to_string(sendPos) + " sendLen=" + std::to_string(length));
            break;
        }
        case Finish:
        case FinishSent:
            frame[1] = 0x02;
            // Switching to FinishSent makes the answer to this frame end the loop.
            step = FinishSent;
            break;
        }

        if (sock.sendAll(frame, frameSize).status != platform::IoStatus::Ok)
            break;

        // The two answer bytes may come in two pieces; both must be there
        // within the one time-out.
        unsigned char answer[2] = {};
        platform::IoResult received = sock.receiveExactly(answer, sizeof answer, kAnswerTimeoutMs);
        if (received.status == platform::IoStatus::Closed) {
            std::cout << "Connection closed by server" << std::endl;
            break;
        }
        if (received.status != platform::IoStatus::Ok)
            break;

        const bool ack = answer[0] == 0xCC && answer[1] == 0xDD;
        // Handshake, start and length are sent again until the answer is 0xCC 0xDD. After data
        // frames, any two bytes move on, and after the finish frame any answer completes the
        // transfer.
        if (step <= Length) {
            if (ack)
                step = static_cast<Step>(step + 1);
        } else if (step == FinishSent) {
            completed = true;
            break;
        }
        // Every answered frame counts, repeats included, so a camera that never acknowledges ends
        // the loop with completed still false.
        if (++exchanges >= limits.maxExchanges)
            break;
    }
    // This 100 is posted however the loop ended, including after a failed send or receive.
    if (progress)
        progress(100);
    return completed;
}
