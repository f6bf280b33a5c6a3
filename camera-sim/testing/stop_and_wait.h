#pragma once
// Measuring stick for the transfer benchmarks. The transfer protocol keeps
// one 2054-byte frame in flight and waits for a 2-byte answer, so no writer
// or reader can beat one such exchange per 2048 payload bytes on a link: that
// is the bound every transfer figure is set beside. Here too the leanest
// writer and reader of the protocol, which show what either end of a real
// transfer costs on its own, and the table that every benchmark prints.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace camera_testing {

constexpr std::size_t kFrameBytes = 2054;
constexpr std::size_t kPayloadBytes = 2048;
constexpr double kMiB = 1024.0 * 1024.0;

// Runs `serve` in a child process, as the far end of a link is another
// program; the child ends when it returns. Only for code that a forked child
// of a threaded program may run: sockets, no locks, no allocation.
pid_t start_child(const std::function<bool()>& serve);
// Waits for the child; true when `serve` returned true.
bool wait_child(pid_t pid);

// Seconds per exchange of one 2054-byte frame and a 2-byte answer: an echo
// process accepts one connection on `listener` (made wherever the reader
// would run), the calling thread connects to address:port and exchanges.
double exchange_seconds(int listener, const std::string& address, std::uint16_t port, int exchanges);

// The bound in MiB/s for a time per exchange.
inline double stop_and_wait_mib_s(double exchange_s) { return kPayloadBytes / exchange_s / kMiB; }

// The whole transfer of `package` to address:port with nothing but one send
// and one receive per frame; true when every frame got CC DD.
bool minimal_transfer(const std::string& address, std::uint16_t port, const std::string& package);

// Serves one transfer on `listener` with one receive per frame and the ack,
// keeping nothing (and allocating nothing, so a forked child may run it); returns once the finish frame was answered or the
// connection ended. True after the finish frame.
bool minimal_receive(int listener);

double median(std::vector<double> values);

// One line of a benchmark's table: the figure, its reference measured in the
// same run, their ratio (figure / reference unless given) and the goal for
// that ratio.
void print_figure(const std::string& what, double figure, const std::string& unit, double reference,
                  const std::string& reference_name, const std::string& goal, double ratio = -1);

}  // namespace camera_testing
