#pragma once
// The PC side of the firmware transfer: streams a package file to the
// camera's upgrade daemon on TCP port 2688, one acknowledged frame at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The last percentage posted for a data packet, kept across transfers.
extern std::atomic<int> lastSentPercent;

// Reads a whole file into a block of size + 1 bytes ending in a zero byte.
// Null when the file cannot be opened or read in full, or holds maxSize
// bytes or more; size receives the file's length once it is known.
std::unique_ptr<unsigned char[]> readWholeFile(const std::string& path, std::int64_t& size,
                                               std::int64_t maxSize);

// What bounds one transfer besides the answer time-out.
struct TransferLimits {
    // Answered exchanges after which the transfer ends, finished or not: a
    // camera that answers every frame wrongly cannot keep the tool sending.
    int maxExchanges = 50000;
};

// Sends the package at packagePath to the camera at cameraAddress (dotted
// IPv4 text) and blocks until the transfer has ended. progress receives the
// percentage whenever it changes, and 100 once the transfer loop ends for
// any reason; nothing is posted when the camera cannot be reached or the
// package cannot be read. True only when the finish frame was answered.
bool sendFirmware(const std::string& packagePath, const std::string& cameraAddress,
                  const std::function<void(int)>& progress, const TransferLimits& limits = {});
