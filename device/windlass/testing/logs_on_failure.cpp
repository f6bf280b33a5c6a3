#include "logs_on_failure.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <vector>

#include "camera_files.h"
#include "log_watch.h"
#include "logger/logger.h"

namespace windlass_testing {

namespace {

// Of each file, at most this much is printed: its end, where the failure is.
// A package of many entries logs a line for each.
constexpr std::uintmax_t kTailBytes = 16 * 1024;

struct Watched {
    std::string path;
    std::uintmax_t from = 0;  // what was in it before is not the test's
    bool named = false;       // named by the test: its absence says something too
    // The file found there when it was named: one put in its place since
    // (removed, rotated) is all the test's.
    dev_t device = 0;
    ino_t inode = 0;
};

std::vector<Watched>& watched()
{
    static std::vector<Watched> files;
    return files;
}

// The file as the test finds it: what it holds so far is not the test's.
Watched found(const std::string& path, bool named)
{
    Watched file{path, 0, named};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        file.from = static_cast<std::uintmax_t>(st.st_size);
        file.device = st.st_dev;
        file.inode = st.st_ino;
    }
    return file;
}

void print_tail(const Watched& file)
{
    struct stat st {};
    if (::stat(file.path.c_str(), &st) != 0) {
        if (file.named)
            std::cout << "---- " << file.path << ": absent\n";
        return;
    }
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    const bool same_file = st.st_dev == file.device && st.st_ino == file.inode;
    const std::uintmax_t from = same_file && file.from <= size ? file.from : 0;  // replaced or emptied meanwhile
    if (size == from)
        return;
    std::uintmax_t start = size - from > kTailBytes ? size - kTailBytes : from;
    std::ifstream in(file.path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start));
    std::string text(static_cast<std::size_t>(size - start), '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (start > from) {
        // Cut at a line's start, so the first line shown is whole.
        const auto newline = text.find('\n');
        if (newline != std::string::npos)
            text.erase(0, newline + 1);
        std::cout << "---- " << file.path << ": its last " << text.size() << " of " << size - from << " bytes\n";
    } else {
        std::cout << "---- " << file.path << ":\n";
    }
    std::cout << text;
    if (!text.empty() && text.back() != '\n')
        std::cout << '\n';
}

class LogPrinter : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        Logger::get_logger()->flush();
        watched() = {found(kTestLogFile, false), found(standin_log(), false)};
    }

    // Listeners hear a test's end in the reverse of their order: this one,
    // added last, prints before gtest's own verdict line.
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        if (test.result()->Failed()) {
            Logger::get_logger()->flush();
            std::cout << "---- what the daemon logged in " << test.test_suite_name() << "." << test.name() << "\n";
            // The test's own daemon first; the process's log and the
            // stand-ins' calls after it.
            for (const bool named : {true, false})
                for (const auto& file : watched())
                    if (file.named == named)
                        print_tail(file);
            std::cout << "---- end of the daemon's logs" << std::endl;
        }
        watched().clear();
    }
};

}  // namespace

void print_logs_of_failed_tests()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new LogPrinter);
}

void print_on_failure(const std::string& path)
{
    for (const auto& file : watched())
        if (file.path == path)
            return;
    watched().push_back(found(path, true));
}

}  // namespace windlass_testing
