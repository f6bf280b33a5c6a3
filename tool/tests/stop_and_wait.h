#pragma once
// The transfer protocol keeps one 2054-byte frame in flight and waits for a
// 2-byte answer, so no writer or reader can beat one such exchange per 2048
// payload bytes on a link: that is the bound the transfer benchmark sets its
// figures beside. Here too the leanest reader of the protocol, which shows
// what the sender costs on its own. The far ends run as processes of their
// own, as the daemon does.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "test_network.h"

namespace testsupport {

constexpr std::size_t kPayloadBytes = 2048;

// Runs `serve` in a child process; the child ends when it returns. Only for
// code that a forked child of a threaded program may run: sockets, no locks,
// no allocation.
pid_t startChild(const std::function<bool()>& serve);
// Waits for the child; true when `serve` returned true.
bool waitChild(pid_t pid);

// Seconds per exchange of one 2054-byte frame and a 2-byte answer: an echo
// process accepts one connection on `listener` (made wherever the reader
// would run), the calling thread connects to address:port and exchanges.
double exchangeSeconds(Listener& listener, const std::string& address, int exchanges);

// The bound in MiB/s for a time per exchange.
double stopAndWaitMibPerSecond(double exchangeSeconds);

// Serves one transfer on `listener` with one receive per frame and the ack
// (allocating nothing, so a forked child may run it); returns once the writer
// has closed. True after the finish frame. With `storeFd`, it also does what
// every reader of the protocol must do for a data packet: checks its sum and
// stores the data still missing of the announced length in that file.
bool minimalReceive(Listener& listener, int storeFd = -1);

}  // namespace testsupport
