#include "libuart/uart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "logger/logger.h"
#include "testing/bounded_thread.h"
#include "testing/emulation.h"

namespace {

using Bytes = std::vector<unsigned char>;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A pseudo-terminal: the port under test opens the slave by name, the test
// plays the far end of the line on the master.
class Pty {
public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0)
            throw std::runtime_error("no slave name");
        slave_ = name;
    }
    ~Pty() { ::close(master_); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slave() const { return slave_; }

    void write(const Bytes& bytes) const
    {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void write(const std::string& text) const { write(Bytes(text.begin(), text.end())); }

    // Writes and waits until the bytes wait at the device for the port to
    // read them: the terminal layer hands them over in the background, and a
    // busy machine may take a while.
    void deliver(const Bytes& bytes) const
    {
        write(bytes);
        const int fd = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        int waiting = 0;
        for (int i = 0; i < 1000 && waiting < static_cast<int>(bytes.size()); ++i) {
            if (::ioctl(fd, FIONREAD, &waiting) != 0)
                break;
            if (waiting < static_cast<int>(bytes.size()))
                std::this_thread::sleep_for(milliseconds(2));
        }
        ::close(fd);
        EXPECT_EQ(waiting, static_cast<int>(bytes.size())) << "the bytes did not reach the device";
    }
    void deliver(const std::string& text) const { deliver(Bytes(text.begin(), text.end())); }

    // What the port sent, collected until `want` bytes or a quiet `quiet`.
    Bytes read(std::size_t want, milliseconds quiet = milliseconds(200)) const
    {
        Bytes got;
        unsigned char chunk[4096];
        pollfd watch{master_, POLLIN, 0};
        while (got.size() < want && ::poll(&watch, 1, static_cast<int>(quiet.count())) > 0) {
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    // The line settings as the device holds them.
    termios settings() const
    {
        termios t{};
        const int fd = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(tcgetattr(fd, &t), 0);
        ::close(fd);
        return t;
    }

private:
    int master_ = -1;
    std::string slave_;
};

// Every line the device logger writes while it lives, as "level|file|text".
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)), logger_(Logger::get_logger())
    {
        sink_->set_pattern("%l|%s|%v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture()
    {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() { return text_.str(); }

private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

long elapsedMs(clock_type::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(clock_type::now() - since).count());
}

// Entries of a folder such as /proc/self/fd.
int countEntries(const char* folder)
{
    int count = 0;
    DIR* dir = opendir(folder);
    while (dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

int openDescriptors() { return countEntries("/proc/self/fd"); }

}  // namespace

TEST(Uart, AMissingDeviceGivesAClosedPort)
{
    LogCapture log;
    Uart port("/dev/no-such-tty", 115200);
    EXPECT_EQ(log.text(), "error|uart.cpp|open /dev/no-such-tty err!\n");

    unsigned char buf[8] = {1, 2, 3};
    const auto start = clock_type::now();
    EXPECT_EQ(port.send(buf, 3), 0);
    EXPECT_EQ(port.recv(buf, sizeof buf), 0);
    EXPECT_EQ(port.recv(buf, sizeof buf, 3, true), 0);
    EXPECT_LT(elapsedMs(start), 100);  // nothing to wait for
    EXPECT_EQ(port.set_block(0), -1);
    EXPECT_EQ(port.wait_data(20000), -1);
    EXPECT_GE(elapsedMs(start), 20);
    EXPECT_EQ(port.close_uart(), 1);
}

TEST(Uart, OpensRawAtEverySupportedRate)
{
    const std::vector<std::pair<int, speed_t>> rates = {
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    };
    // qemu's terminal calls know no rate above 460800: it sets 0 instead.
    constexpr int emulated_limit = 460800;
    const char* emulator = tessera_test::emulator_name();
    for (const auto& [rate, speed] : rates) {
        if (emulator && rate > emulated_limit)
            continue;
        Pty pty;
        Uart port(pty.slave(), rate);
        const termios t = pty.settings();
        EXPECT_EQ(cfgetispeed(&t), speed) << rate;
        EXPECT_EQ(cfgetospeed(&t), speed) << rate;
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << rate;
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u) << rate;
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL)) << rate;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u) << rate;
        EXPECT_EQ(t.c_oflag & OPOST, 0u) << rate;
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INPCK | ISTRIP), 0u) << rate;
        EXPECT_EQ(t.c_cc[VMIN], 2) << rate;
        EXPECT_EQ(t.c_cc[VTIME], 10) << rate;
    }
    if (emulator)
        GTEST_SKIP() << "under " << emulator << " only the rates up to " << emulated_limit << " were checked";
}

TEST(Uart, UnsupportedRatesLeaveTheLineAsItWas)
{
    Pty pty;
    Uart port(pty.slave(), 115200);
    const termios before = pty.settings();
    LogCapture log;
    for (int rate : {576000, 4800, 0, -9600}) {
        EXPECT_FALSE(Uart::settable(rate)) << rate;
        EXPECT_EQ(port.set_opt(rate, 7, 'E', 2), 1) << rate;
        const termios after = pty.settings();
        EXPECT_EQ(cfgetospeed(&after), B115200) << rate;
        EXPECT_EQ(after.c_cflag, before.c_cflag) << rate;
        EXPECT_EQ(after.c_iflag, before.c_iflag) << rate;
    }
    EXPECT_EQ(log.text(), "");

    EXPECT_TRUE(Uart::settable(9600));
    EXPECT_EQ(port.set_opt(9600, 8, 'N', 1), 1);
    const termios slower = pty.settings();
    EXPECT_EQ(cfgetospeed(&slower), B9600);
}

TEST(Uart, SettingsForDataBitsParityAndStopBits)
{
    termios current{};
    for (std::size_t i = 0; i < NCCS; ++i)
        current.c_cc[i] = static_cast<cc_t>(i + 1);
    current.c_iflag = ICRNL | IXON | BRKINT;
    current.c_oflag = OPOST | ONLCR;
    current.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    current.c_cflag = CRTSCTS | HUPCL | CS6;

    struct Case {
        int bits;
        char parity;
        int stop;
        tcflag_t size;
        tcflag_t parity_flags;
        bool two_stop_bits;
        tcflag_t iflag;
    };
    const std::vector<Case> cases = {
        {8, 'N', 1, CS8, 0, false, 0},
        {7, 'E', 2, CS7, PARENB, true, ISTRIP},
        {7, 'O', 1, CS7, PARENB | PARODD, false, ISTRIP},
        {8, 'E', 1, CS8, PARENB, false, ISTRIP},
        {8, 'e', 1, CS8, 0, false, 0},  // only capitals ask for parity
        {8, 'o', 2, CS8, 0, true, 0},
        {8, 'X', 3, CS8, 0, false, 0},  // an unknown stop count gives one
        {5, 'N', 1, CS5, 0, false, 0},
        {6, 'N', 1, CS5, 0, false, 0},  // only 7 and 8 set a size
        {9, 'N', 1, CS5, 0, false, 0},
    };
    for (const auto& c : cases) {
        const termios t = Uart::make_settings(current, B9600, c.bits, c.parity, c.stop);
        const std::string name = std::to_string(c.bits) + c.parity + std::to_string(c.stop);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size) << name;
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parity_flags) << name;
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits) << name;
        EXPECT_EQ(t.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB | CBAUD),
                  static_cast<tcflag_t>(CREAD | CLOCAL))
            << name;
        EXPECT_EQ(t.c_iflag, c.iflag) << name;
        EXPECT_EQ(t.c_oflag, 0u) << name;
        EXPECT_EQ(t.c_lflag, 0u) << name;
        EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600)) << name;
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600)) << name;
        for (std::size_t i = 0; i < NCCS; ++i) {
            const cc_t expected = i == VMIN ? 2 : i == VTIME ? 10 : current.c_cc[i];
            EXPECT_EQ(t.c_cc[i], expected) << name << " c_cc[" << i << "]";
        }
    }
}

TEST(Uart, BytesCrossTheRawLineUnchanged)
{
    Pty pty;
    Uart port(pty.slave(), 115200);

    // Line ends, interrupt and stop characters, zero and high bytes: nothing
    // is translated, echoed or taken as a signal.
    const Bytes frame = {0x5A, 0xA5, '\r', '\n', 0x03, 0x11, 0x13, 0x00, 0xFF, 0x7F, 0x1A};
    EXPECT_EQ(port.send(frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
    EXPECT_EQ(pty.read(frame.size()), frame);

    pty.write(frame);
    unsigned char buf[64] = {};
    ASSERT_EQ(port.recv(buf, sizeof buf), static_cast<int>(frame.size()));
    EXPECT_EQ(Bytes(buf, buf + frame.size()), frame);
    EXPECT_TRUE(pty.read(1, milliseconds(50)).empty());  // no echo

    EXPECT_EQ(port.send(frame.data(), 0), 0);
    EXPECT_EQ(port.send(frame.data(), -1), 0);
}

TEST(Uart, SendStopsQuietlyWhenTheOutputQueueIsFull)
{
    Pty pty;
    Uart port(pty.slave(), 115200);
    const Bytes big(1 << 20, 0x31);
    LogCapture log;
    const int taken = port.send(big.data(), static_cast<int>(big.size()));
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, static_cast<int>(big.size()));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(pty.read(big.size(), milliseconds(100)).size(), static_cast<std::size_t>(taken));
}

TEST(Uart, RecvWaitsUpToOneSecondForInput)
{
    Pty pty;
    Uart port(pty.slave(), 115200);
    unsigned char buf[16];

    auto start = clock_type::now();
    EXPECT_EQ(port.recv(buf, sizeof buf), 0);
    EXPECT_GE(elapsedMs(start), 950);
    EXPECT_LT(elapsedMs(start), 1500);

    start = clock_type::now();
    std::thread far_end([&] {
        std::this_thread::sleep_for(milliseconds(100));
        pty.write("ok");
    });
    EXPECT_EQ(port.recv(buf, sizeof buf), 2);
    EXPECT_LT(elapsedMs(start), 900);
    far_end.join();
}

TEST(Uart, SizesOfZeroOrLessReadNothing)
{
    Pty pty;
    Uart port(pty.slave(), 115200);
    pty.deliver("abcd");

    unsigned char buf[8];
    std::memset(buf, 0xAA, sizeof buf);
    const auto start = clock_type::now();
    EXPECT_EQ(port.recv(buf, 0), 0);
    EXPECT_EQ(port.recv(buf, -1), 0);
    EXPECT_EQ(port.recv(buf, 0, 3, true), 0);
    EXPECT_EQ(port.recv(buf, -8, 3, true), 0);
    EXPECT_LT(elapsedMs(start), 100);
    EXPECT_EQ(std::count(buf, buf + sizeof buf, 0xAA), 8);

    ASSERT_EQ(port.recv(buf, 4, 1, true), 4);
    EXPECT_EQ(std::string(buf, buf + 4), "abcd");
}

TEST(Uart, RecvInPasses)
{
    struct Case {
        const char* name;
        std::size_t waiting;  // bytes the far end sent before the call
        int size;
        int passes;
        bool reading;
        int result;
    };
    const std::vector<Case> cases = {
        {"nothing comes", 0, 2, 10, true, 0},
        {"all wanted bytes wait", 2, 2, 10, true, 2},
        {"a pass with data does not count", 30, 64, 1, true, 30},
        {"stops at the size", 100, 64, 1, true, 64},
        {"not reading", 30, 64, 5, false, 0},
        {"no passes", 30, 64, 0, true, 0},
        {"negative passes", 30, 64, -1, true, 0},
    };
    for (const auto& c : cases) {
        Pty pty;
        Uart port(pty.slave(), 115200);
        Bytes sent(c.waiting);
        for (std::size_t i = 0; i < sent.size(); ++i)
            sent[i] = static_cast<unsigned char>(i);
        pty.deliver(sent);

        unsigned char buf[128] = {};
        const auto start = clock_type::now();
        EXPECT_EQ(port.recv(buf, c.size, c.passes, c.reading), c.result) << c.name;
        EXPECT_LT(elapsedMs(start), 100) << c.name;  // passes never pause
        EXPECT_EQ(Bytes(buf, buf + c.result), Bytes(sent.begin(), sent.begin() + c.result)) << c.name;

        // What was not read is still on the line.
        const int rest = static_cast<int>(c.waiting) - c.result;
        EXPECT_EQ(port.recv(buf, sizeof buf, 1, true), rest) << c.name;
    }
}

TEST(Uart, WaitDataTakesMicrosecondsInWholeMilliseconds)
{
    Pty pty;
    Uart port(pty.slave(), 115200);

    auto start = clock_type::now();
    EXPECT_EQ(port.wait_data(1500), -1);
    EXPECT_LT(elapsedMs(start), 50);

    std::thread far_end([&] {
        std::this_thread::sleep_for(milliseconds(50));
        pty.write("x");
    });
    start = clock_type::now();
    EXPECT_EQ(port.wait_data(2000000), 0);
    EXPECT_LT(elapsedMs(start), 1500);
    far_end.join();
    EXPECT_EQ(port.wait_data(0), 0);  // still waiting to be read
}

namespace {
void ignoreSignal(int) {}
}  // namespace

TEST(Uart, SignalsDoNotCutWaitsShort)
{
    struct sigaction action{}, old{};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: poll and read fail with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    Pty pty;
    Uart port(pty.slave(), 115200);
    std::atomic<int> received{-2};
    std::atomic<int> waited{-2};
    std::thread reader([&] {
        unsigned char buf[8];
        received = port.recv(buf, sizeof buf);
        const auto start = clock_type::now();
        waited = port.wait_data(300000);
        waited = waited == -1 && elapsedMs(start) >= 280 ? 1 : 0;
    });
    const pthread_t thread = reader.native_handle();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(milliseconds(20));
        pthread_kill(thread, SIGUSR1);
    }
    pty.write("late");
    for (int i = 0; i < 10 && waited == -2; ++i) {
        std::this_thread::sleep_for(milliseconds(40));
        pthread_kill(thread, SIGUSR1);
    }
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(received, 4);
    EXPECT_EQ(waited, 1);  // waited the whole time limit, through the signals
}

TEST(Uart, ReopeningClosesTheFormerDescriptor)
{
    Logger::get_logger();
    Pty first, second;
    const int before = openDescriptors();
    Uart port(first.slave(), 115200);
    EXPECT_EQ(openDescriptors(), before + 1);

    EXPECT_EQ(port.open_uart(second.slave().c_str(), 115200), 1);
    EXPECT_EQ(openDescriptors(), before + 1);
    const Bytes hello = {'h', 'i'};
    EXPECT_EQ(port.send(hello.data(), 2), 2);
    EXPECT_EQ(second.read(2), hello);
    EXPECT_TRUE(first.read(1, milliseconds(20)).empty());

    EXPECT_EQ(port.open_uart("/dev/no-such-tty", 115200), 0);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(port.send(hello.data(), 2), 0);

    EXPECT_EQ(port.open_uart(first.slave().c_str(), 9600), 1);
    EXPECT_EQ(port.close_uart(), 1);
    EXPECT_EQ(port.close_uart(), 1);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(Uart, FlushDropsOnlyWhatWaitsAlready)
{
    Pty pty;
    Uart port(pty.slave(), 115200);
    pty.deliver("stale");
    EXPECT_EQ(port.flush_input(), 0);
    unsigned char buf[8];
    EXPECT_EQ(port.recv(buf, sizeof buf, 3, true), 0);
    pty.deliver("new");
    EXPECT_EQ(port.recv(buf, sizeof buf, 3, true), 3);

    Uart closed("/dev/no-such-tty", 115200);
    EXPECT_EQ(closed.flush_input(), -1);
}

TEST(Uart, BlockingModeReadsWhatWaits)
{
    Pty pty;
    Uart port(pty.slave(), 115200);
    pty.deliver("ab");
    EXPECT_EQ(port.set_block(0), 0);
    unsigned char buf[2];
    EXPECT_EQ(port.recv(buf, 2, 1, true), 2);
}

// ---- background reader ----

namespace {

// Callbacks are plain functions: each port in these tests reports to a slot.
struct Deliveries {
    std::mutex mutex;
    std::vector<Bytes> batches;

    void add(unsigned char* data, int count)
    {
        std::lock_guard<std::mutex> lock(mutex);
        batches.emplace_back(data, data + count);
    }
    std::size_t calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return batches.size();
    }
    Bytes received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        Bytes all;
        for (const auto& batch : batches)
            all.insert(all.end(), batch.begin(), batch.end());
        return all;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        batches.clear();
    }
};
Deliveries slot_a, slot_b;
void toSlotA(unsigned char* data, int count) { slot_a.add(data, count); }
void toSlotB(unsigned char* data, int count) { slot_b.add(data, count); }

// The count a stopped reader must keep: nothing arrives after the stop.
void expectNoMoreCalls(Deliveries& slot)
{
    const std::size_t stopped_at = slot.calls();
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(slot.calls(), stopped_at);
}

// Waits until the slot has had at least `count` calls. A busy machine may
// start a reader late, so the tests wait for calls instead of sleeping.
bool waitForCalls(Deliveries& slot, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (slot.calls() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// stop_async joins the reader: a reader that missed the stop request would
// hold the case there for good, so the stop runs on a thread of its own that
// the case gets back within a bound (a reader ends within one pause).
void stopReader(Uart& port)
{
    tessera_test::BoundedThread stopping("stop_async", [&port] { port.stop_async(); });
    stopping.join(std::chrono::seconds(5));
}

class UartReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        slot_a.clear();
        slot_b.clear();
    }
};

}  // namespace

TEST_F(UartReader, CallsBackAboutEvery50MsAlsoWithoutInput)
{
    Pty pty;
    Uart port(pty.slave(), 115200);
    port.register_async_read(toSlotA);
    const auto started = std::chrono::steady_clock::now();
    port.start_async();
    // The first call comes at once, each further one after a pause.
    ASSERT_TRUE(waitForCalls(slot_a, 4));
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(150));
    // A reader that does not pause would call far more often than this.
    const std::size_t before = slot_a.calls();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_LE(slot_a.calls() - before, 8u);
    stopReader(port);

    EXPECT_TRUE(slot_a.received().empty());
    expectNoMoreCalls(slot_a);
}

TEST_F(UartReader, HandsOverWhatArrives)
{
    Pty pty;
    Uart port(pty.slave(), 115200);
    port.register_async_read(toSlotA);
    port.start_async();
    const Bytes frame = {0x5A, 0x01, 0x00, 0xCC, 0xDD};
    pty.write(frame);
    for (int i = 0; i < 50 && slot_a.received().size() < frame.size(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    stopReader(port);
    EXPECT_EQ(slot_a.received(), frame);
}

TEST_F(UartReader, StartingTwiceKeepsOneReader)
{
    Pty pty;
    Uart port(pty.slave(), 115200);
    port.register_async_read(toSlotA);
    port.start_async();
    port.start_async();
    std::this_thread::sleep_for(milliseconds(300));
    stopReader(port);
    EXPECT_LE(slot_a.calls(), 8u);
}

TEST_F(UartReader, DestructionAndCloseStopTheReaderFirst)
{
    Pty pty;
    {
        Uart port(pty.slave(), 115200);
        port.register_async_read(toSlotA);
        port.start_async();
        ASSERT_TRUE(waitForCalls(slot_a, 1));
    }
    expectNoMoreCalls(slot_a);

    Uart port(pty.slave(), 115200);
    port.register_async_read(toSlotB);
    port.start_async();
    ASSERT_TRUE(waitForCalls(slot_b, 1));
    EXPECT_EQ(port.close_uart(), 1);
    expectNoMoreCalls(slot_b);
}

TEST_F(UartReader, StopRequestReachesEveryPort)
{
    Pty pty_a, pty_b;
    Uart port_a(pty_a.slave(), 115200);
    Uart port_b(pty_b.slave(), 115200);
    port_a.register_async_read(toSlotA);
    port_b.register_async_read(toSlotB);
    port_a.start_async();
    port_b.start_async();
    ASSERT_TRUE(waitForCalls(slot_a, 1));
    ASSERT_TRUE(waitForCalls(slot_b, 1));

    stopReader(port_a);
    std::this_thread::sleep_for(milliseconds(300));  // b ends after its current cycle
    expectNoMoreCalls(slot_b);

    // Starting one port again clears the request; the other stays stopped.
    const std::size_t b_stopped_at = slot_b.calls();
    port_b.start_async();
    EXPECT_TRUE(waitForCalls(slot_b, b_stopped_at + 1));
    stopReader(port_b);
    expectNoMoreCalls(slot_a);
}

namespace {

// The port that dropThePort deletes: callbacks are plain functions.
std::atomic<Uart*> port_to_drop{nullptr};
std::atomic<int> drops{0};
void dropThePort(unsigned char*, int)
{
    if (Uart* port = port_to_drop.exchange(nullptr)) {
        delete port;
        ++drops;
    }
}

int threadCount() { return countEntries("/proc/self/task"); }

bool waitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

}  // namespace

TEST_F(UartReader, APortMayBeDroppedFromItsOwnCallback)
{
    // The first call comes as soon as the reader runs, while start_async
    // may still be busy with the thread it has just made; the reader must
    // not touch the port once the call returns. Under the address sanitizer
    // either fault shows as a use after free.
    // A reader may also run on a thread of the caller's own, through
    // async_read: the callback may drop the port there too.
    Pty pty;
    Logger::get_logger();
    const int threads = threadCount();
    const int descriptors = openDescriptors();
    drops = 0;
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        const bool own_thread = round > 10;
        auto* port = new Uart(pty.slave(), 115200);
        port->register_async_read(dropThePort);
        port_to_drop = port;
        if (round % 2 == 0)
            pty.deliver("x");
        tessera_test::BoundedThread reader;
        if (own_thread)
            reader = tessera_test::BoundedThread("async_read of a dropped port", [port] { port->async_read(); });
        else
            port->start_async();
        ASSERT_TRUE(waitUntil([&] { return drops == round; }));
        if (own_thread)
            reader.join();  // async_read returns once its port is gone
        // The reader ends by itself, and the port's descriptor is closed.
        ASSERT_TRUE(waitUntil([&] { return threadCount() == threads; }));
        EXPECT_EQ(openDescriptors(), descriptors);
    }
}

