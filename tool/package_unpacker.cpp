/*
 * Decrypts and extracts firmware packages with helper programs compiled in as Qt resources, then
 * reads the version of the sys.config found inside. unpackPackage holds unpackMutex for its whole
 * run and places the helpers in a private temporary folder through CipherTempDir. It then clears
 * the output folder, runs the cipher tool, drops the first byte of the result and runs 7za twice,
 * first on the .tar.gz and then on the .tar files. readpackVersion looks for sys.config in the
 * output and unpacks a nested WF_SOC package when it is not there. stopUnpacking sets
 * unpackingStopped, which every step checks, and UnfinishedOutput then removes a half-filled
 * folder.
 */
#include "package_unpacker.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "versionrule.h"

// Resources of a static library are registered by hand.
static void registerHelperPrograms() { Q_INIT_RESOURCE(helper_programs); }

namespace {

// A resource path and the file name it is copied to inside the uvc folder; each name starts with
// "/", so it is appended to that folder as it is.
struct HelperProgram {
    const char* resource;
    const char* file;
};
const HelperProgram kHelperPrograms[] = {
    {":/7za.exe", "/7za.exe"},
    {":/Quillon.exe", "/Quillon.exe"},
    {":/Corbel.exe", "/Corbel.exe"},  // carried along, never run
};

// The helper folder has one fixed name, so unpacks of this process take
// turns: one unpack's clean-up must not remove the other's helpers.
std::timed_mutex unpackMutex;
// Set once by stopUnpacking, before the helpers are ended: an unpack that
// sees its helper end or refuse to start sees this too.
std::atomic<bool> unpackingStopped{false};

// Lets File close its handle on every early return; stripFirstByte takes the output handle back
// with release() so that it can check the result of fclose itself.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Turns each '/' into the platform separator and leaves other characters alone; where that
// separator is '\\', "C:/fw/a.bin" becomes "C:\\fw\\a.bin".
std::string toNative(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = platform::nativeSeparator();
    return path;
}

std::string toForward(std::string path)
{
    for (char& c : path)
        if (c == platform::nativeSeparator())
            c = '/';
    return path;
}

void writeLine(const std::string& text) { std::cout << text << std::endl; }

// Every path reaches the platform layer as UTF-8, the package path too.
std::string nativeUtf8(const QString& path) { return QDir::toNativeSeparators(path).toUtf8().toStdString(); }

}  // namespace

CipherTempDir::CipherTempDir()
{
    // The resource is registered once per process, even when helper folders are made from several
    // threads.
    static std::once_flag registered;
    std::call_once(registered, registerHelperPrograms);

    // One fixed name under the user's temporary folder, so every unpack of this process uses the
    // same folder.
    path = QStandardPaths::writableLocation(QStandardPaths::TempLocation) + "/Wrenfield_Cipher_Temp";
    const QString uvc = path + "/uvc";
    std::string why;
    // The programs are run from here: nobody else may put files in it.
    if (!platform::makePrivateFolder(nativeUtf8(path), &why) || !platform::makePrivateFolder(nativeUtf8(uvc), &why)) {
        std::cerr << "Helper folder refused: " << why << std::endl;
        return;
    }
    usable_ = true;
    for (const HelperProgram& helper : kHelperPrograms) {
        const QString target = uvc + helper.file;
        // QFile::copy does not overwrite an existing file, so a helper left behind by an earlier
        // run is removed first.
        if (QFile::exists(target))
            QFile::remove(target);
        if (QFile::copy(helper.resource, target))
            QFile::setPermissions(target, QFileDevice::Permissions(0x7700));
    }
}

CipherTempDir::~CipherTempDir()
{
    // A refused folder is not ours to remove.
    if (usable_ && QFileInfo::exists(path))
        platform::removeTree(nativeUtf8(path));
}

std::string currentTimestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // The part of the current time below one second; a time_since_epoch of 1234567 ms gives 567.
    const long millis = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    static std::mutex timeMutex;  // std::localtime shares one result
    std::tm local{};
    {
        std::lock_guard<std::mutex> lock(timeMutex);
        // The result is copied while the lock is held, before another call can overwrite the
        // shared one.
        local = *std::localtime(&seconds);
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char withMillis[40];
    // The 19 characters of the strftime text plus ".mmm" make 23, which fits both buffers.
    std::snprintf(withMillis, sizeof withMillis, "%s.%03ld", text, millis);
    return withMillis;
}

std::string unpackFolderFor(const std::string& packagePath)
{
    const std::size_t dot = packagePath.rfind('.');
    const std::size_t separator = packagePath.find_last_of("/\\");
    std::string base = packagePath;
    // Only a dot after the last separator starts an extension: "dir/pkg.bin" gives
    // "dir/pkg_unpacked", while "fw.v2/pkg" keeps its full name and gives "fw.v2/pkg_unpacked".
    if (dot != std::string::npos && (separator == std::string::npos || dot > separator))
        base = packagePath.substr(0, dot);
    return toNative(base + "_unpacked");
}

bool runCommand(const std::vector<std::string>& argv)
{
    platform::RunResult result = platform::runHiddenAndWait(argv);
    // Only whether the helper started counts here; its exit status is not looked at.
    if (!result.ran) {
        std::cerr << "CreateProcess failed (" << result.error << ").\n";
        return false;
    }
    return true;
}

bool makeFolder(const std::string& path)
{
    int error = 0;
    switch (platform::makeFolder(path, &error)) {
    case platform::MakeFolderResult::Created:
        std::cout << "Folder created successfully: " << path << std::endl;
        return true;
    case platform::MakeFolderResult::Exists:
        std::cout << "Folder already exists: " << path << std::endl;
        // Returning false here tells unpackPackage that this unpack did not create the folder, so
        // UnfinishedOutput never removes it.
        return false;
    case platform::MakeFolderResult::Failed:
        break;
    }
    std::cerr << "Failed to create folder. Error code: " << error << std::endl;
    return false;
}

// The part of a file name from its last ".", as the file system's path
// rules take it: a name's leading dot starts no extension.
std::string extensionOf(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    // "a.tar" gives ".tar", while ".profile" and ".." both give "": the first has its dot at 0,
    // and ".." needs its own test because its last dot is at 1.
    if (dot == std::string::npos || dot == 0 || name == "..")
        return "";
    return name.substr(dot);
}

void deleteFilesWithExtension(const std::string& folder, const std::string& extension)
{
    try {
        std::vector<platform::FolderEntry> entries;
        int error = 0;
        if (!platform::listFolder(folder, &entries, &error)) {
            std::cerr << "Filesystem error: " << folder << ": " << platform::errorText(error) << std::endl;
            return;
        }
        for (const platform::FolderEntry& entry : entries) {
            if (entry.isFolder || extensionOf(entry.name) != extension)
                continue;
            const std::string path = folder + platform::nativeSeparator() + entry.name;
            if (!platform::removeFile(path)) {
                std::cerr << "Filesystem error: cannot remove " << path << std::endl;
                // The first file that cannot be removed ends the loop; files removed before it
                // stay removed.
                return;
            }
            std::cout << "Deleted: " << std::quoted(path) << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "General error: " << e.what() << std::endl;
    }
}

std::vector<std::string> listFilesContaining(const std::string& folder, const std::string& part)
{
    std::vector<std::string> found;
    std::vector<platform::FolderEntry> entries;
    // A folder that cannot be listed yields an empty list, which callers take the same way as a
    // folder without a match.
    if (!platform::listFolder(folder, &entries, nullptr)) {
        std::cerr << "Failed to open directory: " << folder << "\n";
        return found;
    }
    for (const platform::FolderEntry& entry : entries)
        if (!entry.isFolder && entry.name.find(part) != std::string::npos)
            found.push_back(folder + platform::nativeSeparator() + entry.name);
    return found;
}

int stripFirstByte(const std::string& path)
{
    // The temporary file sits beside the original, so the rename stays within one folder.
    const std::string temp = path + "__temp";
    {
        File in(platform::openFile(path, "rb"));
        if (!in) {
            std::cerr << "Unable to open file for reading: " << path << std::endl;
            return -1;
        }
        File out(platform::openFile(temp, "wb"));
        if (!out) {
            std::cerr << "Unable to open temporary file for writing." << std::endl;
            return -2;
        }
        // The package type byte; the tool has no use for it.
        int type = std::fgetc(in.get());
        // An empty file gives EOF here and then an empty copy, and the function still returns 0.
        if (type != EOF)
            std::printf("buff=0x%02x\n", static_cast<unsigned>(type));
        char block[64 * 1024];
        std::size_t n;
        bool written = true;
        // A package of hundreds of megabytes takes seconds on a slow disk;
        // the end of the program does not wait for it.
        while (written && !unpackingStopped && (n = std::fread(block, 1, sizeof block, in.get())) > 0)
            written = std::fwrite(block, 1, n, out.get()) == n;
        written = !std::ferror(in.get()) && written;
        // Buffered data may fail to reach the disk only when the file is closed, so the result of
        // fclose counts as a write.
        written = std::fclose(out.release()) == 0 && written;
        if (unpackingStopped) {
            platform::removeFile(temp);
            return -5;
        }
        if (!written) {
            std::cerr << "Unable to write the temporary file." << std::endl;
            platform::removeFile(temp);
            return -2;
        }
    }
    if (!platform::removeFile(path)) {
        std::cerr << "Error deleting the original file." << std::endl;
        platform::removeFile(temp);
        return -3;
    }
    if (!platform::renameFile(temp, path)) {
        // The data now sits under the temporary name only; extracting from
        // the expected name would find nothing, so stop here.
        std::cerr << "Error renaming the temporary file." << std::endl;
        return -4;
    }
    return 0;
}

std::string jsonValueAsString(const std::string& text, const std::string& key)
{
    try {
        // A parse error throws and ends in the catch below as ""; comments in the text are not
        // accepted.
        const nlohmann::json root = nlohmann::json::parse(text, nullptr, true, false);
        if (!root.is_object() || !root.contains(key))
            return "";
        const nlohmann::json& value = root.at(key);
        if (value.is_string())
            return value.get<std::string>();
        if (value.is_number()) {
            char number[512];
            // "%f" always prints six decimals: 3 gives "3.000000" and 1.5 gives "1.500000".
            std::snprintf(number, sizeof number, "%f", value.get<double>());
            return number;
        }
        if (value.is_boolean())
            return value.get<bool>() ? "true" : "false";
        if (value.is_object() || value.is_array())
            return value.dump();
        // A null value also gives "".
        return "";
    } catch (const std::exception&) {
        return "";
    }
}

std::string jsonValueFromText(const std::string& text, const std::string& key)
{
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    // From "ok {\"a\":1} done", only {"a":1} is parsed; unlike jsonValueAsString, the number 1
    // comes back as "1".
    if (first == std::string::npos || last == std::string::npos || last < first)
        return "";
    try {
        const nlohmann::json root = nlohmann::json::parse(text.substr(first, last - first + 1), nullptr, true, false);
        if (!root.is_object() || !root.contains(key))
            return "";
        const nlohmann::json& value = root.at(key);
        if (value.is_null())
            return "";
        if (value.is_string())
            return value.get<std::string>();
        return value.dump();
    } catch (const std::exception&) {
        return "";
    }
}

std::string readVersionFile(const std::string& path)
{
    writeLine("version file: " + path);
    std::string text;
    // A file that cannot be opened leaves text empty; parsing "" fails, so the version is "" and
    // so is the result.
    if (File file{platform::openFile(path, "rb")}) {
        char block[4096];
        std::size_t n;
        while ((n = std::fread(block, 1, sizeof block, file.get())) > 0)
            text.append(block, n);
    }
    const std::string version = jsonValueAsString(text, "version");
    writeLine("version = " + version);
    if (version.empty())
        return "";
    const std::string build = buildTextOf(version);
    writeLine("realversion = " + build);
    writeLine("time2:" + currentTimestamp());
    return build;
}

bool stopUnpacking(std::chrono::milliseconds bound)
{
    // The flag is set before the helpers are ended, so an unpack whose helper has just been ended
    // already sees it.
    unpackingStopped = true;
    platform::endChildProcesses();
    // The lock is freed again on return; a later unpackPackage that gets it returns "" at once
    // because the flag is set.
    std::unique_lock<std::timed_mutex> unpacking(unpackMutex, bound);
    return unpacking.owns_lock();
}

namespace {

// Removes the output folder of an unpack that the program's end cut short,
// when the unpack made it: what a killed helper left there is no package's
// content. A completed unpack keeps its folder.
class UnfinishedOutput {
public:
    UnfinishedOutput(std::string folder, bool made) : folder_(std::move(folder)), made_(made) {}
    ~UnfinishedOutput()
    {
        if (made_ && !completed_ && unpackingStopped)
            platform::removeTree(folder_);
    }
    UnfinishedOutput(const UnfinishedOutput&) = delete;
    UnfinishedOutput& operator=(const UnfinishedOutput&) = delete;

    void completed() { completed_ = true; }

private:
    std::string folder_;
    bool made_;
    bool completed_ = false;
};

// One helper step of an unpack: false when the helper could not start
// (failure goes to standard error) or the program's end stopped the unpack.
bool runStep(const std::vector<std::string>& argv, const char* failure)
{
    // A helper ended by endChildProcesses returns like one that finished, so the flag is checked
    // after every step.
    if (!runCommand(argv)) {
        std::cerr << failure;
        return false;
    }
    return !unpackingStopped;
}

}  // namespace

std::string unpackPackage(const std::string& packagePath, const std::string& innerPath)
{
    // Held for the whole unpack; this is the lock stopUnpacking waits for, at most for its bound.
    std::lock_guard<std::timed_mutex> lock(unpackMutex);
    // Checked only after the lock is taken, so an unpack that waited behind a stopped one never
    // starts.
    if (unpackingStopped)
        return "";
    CipherTempDir helpers;
    if (!helpers.usable())
        return "";
    std::error_code error;
    // The error_code overload reports failure through error and does not throw.
    const std::filesystem::path workingFolder = std::filesystem::current_path(error);
    if (error || workingFolder.empty()) {
        std::cerr << "Failed to get current directory.\n";
        return "";
    }
    const std::string tools = nativeUtf8(helpers.path);
    const std::string output = unpackFolderFor(packagePath);

    // Whatever an earlier unpack left must go, or its files would be read
    // as this package's.
    if (!platform::removeTree(output)) {
        std::cerr << "Failed to remove the old folder: " << output << "\n";
        return "";
    }
    // made is true only when this unpack created the folder right after removing the old one.
    UnfinishedOutput unfinished(output, makeFolder(output));

    const char sep = platform::nativeSeparator();
    const std::string uvc = tools + sep + "uvc" + sep;
    const std::string cipher = uvc + "Quillon.exe";
    const std::string za = uvc + "7za.exe";
    const std::string tgz = output + sep + "tempfile1.tar.gz";
    // 7za expands this wildcard itself; "e" extracts without folder paths into the "-o" folder,
    // and "-aoa" overwrites existing files without asking.
    const std::string tars = output + sep + "*.tar";

    if (!runStep({cipher, "0", packagePath, tgz}, "Decrypt failed.\n"))
        return "";
    // The first byte is dropped between decryption and the gz extraction.
    if (stripFirstByte(tgz) != 0)
        return "";
    if (!runStep({za, "e", tgz, "-o" + output, "-aoa"}, "Extract gz failed.\n"))
        return "";
    std::vector<std::string> untar{za, "e", tars};
    // With a member named, only that member is extracted, and it lands directly in the output
    // folder.
    if (!innerPath.empty())
        untar.push_back(toNative(innerPath));
    untar.push_back("-o" + output);
    untar.push_back("-aoa");
    if (!runStep(untar, "Extract tar failed.\n"))
        return "";
    // The intermediate .tar files and the .tar.gz go; completed() then keeps UnfinishedOutput from
    // removing the result.
    deleteFilesWithExtension(output, ".tar");
    platform::removeFile(tgz);
    unfinished.completed();
    return output;
}

std::string readpackVersion(const std::string& packagePath)
{
    writeLine("time1:" + currentTimestamp());
    const std::string folder = unpackPackage(packagePath, "");
    if (folder.empty())
        return "";

    const std::string root = toForward(folder);
    writeLine("filePath0:" + root);
    // The match is by substring, so "sys.config.bak" alone would also pass, yet only the exact
    // sys.config is read.
    if (!listFilesContaining(root, "sys.config").empty())
        return readVersionFile(root + "/sys.config");

    const std::string setting = toForward(folder + "/config/setting");
    writeLine("filePath1:" + setting);
    if (!listFilesContaining(setting, "sys.config").empty())
        return readVersionFile(setting + "/sys.config");

    // A list package carries sys.config inside its system-on-chip package.
    const std::vector<std::string> nested = listFilesContaining(folder, "WF_SOC");
    if (nested.empty()) {
        writeLine("No valid file found.");
        return "";
    }
    // The first WF_SOC file in name order; its "_unpacked" folder is made inside the outer output
    // folder.
    const std::string soc = toForward(nested.front());
    writeLine("SOC file: " + soc);
    const std::string inner = unpackPackage(soc, "config/setting/sys.config");
    if (inner.empty())
        return "";
    // "e" drops the member's folders, so sys.config sits directly in the inner folder.
    return readVersionFile(inner + "/sys.config");
}
