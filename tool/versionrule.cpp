#include "versionrule.h"

#include <stdexcept>

namespace {

const char kSysConfig[] = "/customer/tamvel/config/setting/sys.config";
const char kSysConfigBackup[] = "/customer/tamvel/config/setting/sys.config.backup";
const char kKernelVersion[] = "/config/kernel_version";
const char kKernelVersionBackup[] = "/config/kernel_version.backup";

}  // namespace

std::string buildTextOf(const std::string& version)
{
    const auto firstDot = version.find('.');
    const auto secondDot = firstDot == std::string::npos ? std::string::npos
                                                         : version.find('.', firstDot + 1);
    if (secondDot == std::string::npos)
        return version.substr(0, 3);
    return version.substr(secondDot + 1, 3);
}

int buildNumberOf(const std::string& buildText)
{
    // The operator sees the tool's own words for these errors, the same on
    // every platform, not whatever the C++ library happens to say.
    try {
        return std::stoi(buildText);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

UpgradeVerdict UpdateAllowed(int P, int D)
{
    if (P <= 0 || D <= 0)
        return UpgradeVerdict::Prohibited;
    if (P == D || P == 1) {
        const bool prepare = P == 1 || (P < 100 && D < 100);
        return prepare ? UpgradeVerdict::AllowedWithDowngradePreparation : UpgradeVerdict::Allowed;
    }
    if (P < 100)
        return D < 100 ? UpgradeVerdict::AllowedWithDowngradePreparation : UpgradeVerdict::Prohibited;
    if (P == 100)
        return D <= 100 ? UpgradeVerdict::Allowed : UpgradeVerdict::Prohibited;
    if (P == 101)
        return D >= 100 ? UpgradeVerdict::Allowed : UpgradeVerdict::Prohibited;
    return UpgradeVerdict::Prohibited;
}

void to_json(nlohmann::json& json, const SysConfigInfo& info)
{
    json = nlohmann::json{
        {"name", info.name},
        {"machineType", info.machineType},
        {"deviceID", info.deviceID},
        {"version", info.version},
    };
}

std::vector<std::string> downgradePreparationCommands()
{
    // The shell runs the line inside echo's argument, so the JSON's quotes
    // must reach the file as quotes: escape every one of them.
    std::string writeMinimalInfo = std::string("echo ") + nlohmann::json(SysConfigInfo{}).dump() +
                                   " > " + kSysConfig;
    std::string escaped;
    for (char c : writeMinimalInfo) {
        if (c == '"')
            escaped += '\\';
        escaped += c;
    }
    return {
        std::string("[ ! -e ") + kSysConfigBackup + " ] && cp " + kSysConfig + " " + kSysConfigBackup,
        std::string("[ ! -e ") + kKernelVersionBackup + " ] && cp " + kKernelVersion + " " +
            kKernelVersionBackup,
        escaped,
        std::string("echo v1.0 > ") + kKernelVersion,
    };
}

std::vector<std::string> downgradeUndoCommands()
{
    return {
        std::string("cp ") + kSysConfigBackup + " " + kSysConfig,
        std::string("cp ") + kKernelVersionBackup + " " + kKernelVersion,
    };
}
