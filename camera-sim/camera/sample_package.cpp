#include "sample_package.h"

#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "package_builder.h"

namespace camera_sim {
namespace {

// Runs the signature tool on the files; it writes FILE.sig beside each.
void sign(const std::string& key, const std::vector<std::string>& files)
{
    std::vector<std::string> args{CAMERA_CORBEL, "sign", key};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("cannot start the signature tool");
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the signature tool failed");
}

// A private folder for the files being signed, removed with them.
class WorkFolder {
public:
    WorkFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/sample-package-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a work folder");
        path = pattern;
    }
    ~WorkFolder()
    {
        for (const std::string& file : files)
            ::unlink(file.c_str());
        ::rmdir(path.c_str());
    }
    std::string add(const std::string& name, const std::string& data)
    {
        const std::string file = path + "/" + name;
        camera_testing::write_file(file, data);
        files.push_back(file);
        files.push_back(file + ".sig");
        return file;
    }

    std::string path;

private:
    std::vector<std::string> files;
};

}  // namespace

std::string sysConfigText(const std::string& version)
{
    return "{\"deviceID\":\"10000\",\"machineType\":\"268\",\"name\":\"PTZCamera\",\"version\":\"" + version +
           "\"}\n";
}

std::string writeSamplePackage(const std::string& path, const SamplePackage& package)
{
    if (package.signingKey.empty())
        throw std::runtime_error("a sample package needs a signing key");
    std::uint32_t seed = 1;
    for (char c : package.version)
        seed = seed * 31 + static_cast<unsigned char>(c);
    const std::vector<std::pair<std::string, std::string>> files = {
        {package.sysConfigPath, sysConfigText(package.version)},
        {"bin/ptz_app", camera_testing::noise(package.payloadSize, seed)},
    };

    WorkFolder work;
    std::vector<std::string> written;
    for (std::size_t i = 0; i < files.size(); ++i)
        written.push_back(work.add("file" + std::to_string(i), files[i].second));
    sign(package.signingKey, written);

    std::vector<camera_testing::TarEntry> entries;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string signature = camera_testing::read_file(written[i] + ".sig");
        for (auto& entry : camera_testing::with_signature(files[i].first, files[i].second, signature))
            entries.push_back(std::move(entry));
    }
    const std::string bytes = camera_testing::make_package(1, entries);
    camera_testing::write_file(path, bytes);
    return bytes;
}

}  // namespace camera_sim
