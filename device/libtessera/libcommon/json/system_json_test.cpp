/*
 * Tests the record readers and writers against one written form of the defaults, and the file
 * loader against the camera's real configuration path. Record tests build a T_system_info_cfg_t
 * and compare its written JSON with the default document patched by the expected changes, which
 * makes every untouched member part of each check. The file tests run only inside the camera
 * sandbox. They capture the device logger's lines through an extra spdlog sink, and restore the
 * log level after each test.
 */
#include "libcommon/json/system_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "logger/logger.h"

using nlohmann::json;
using namespace tamvel_system;

namespace {

// The whole default configuration as the writer spells it out.
const json kDefaultDocument = json::parse(R"({
  "SystemInfo": {
    "uart": {"devname": "/dev/ttyS1", "baudrate": 115200},
    "uart_af": {"devname": "/dev/ttyS3", "baudrate": 115200,
                "lensMultiType": "vl10x_v1001", "roiMode": "roi_matrix"},
    "snr": {"width": 3840, "height": 2160, "frameRate": 30, "hdrFrameRate": 30,
            "lensType": "imx415"},
    "isp": {"iqfilePath": "imx415_api.bin", "iqfilePCFile": "imx415_pc_api.bin",
            "iqfileBrightFile": "imx415_bright_api.bin",
            "iqHdrPath": "imx327_hdr_api.bin", "iqHdrPCPath": "imx327_hdr_pc_api.bin",
            "iqHdrBrightPath": "imx327_hdr_bright_api.bin",
            "magic_key": 305419896, "iqserver": 0, "mirror": 0, "flip": 0},
    "osd": {"fontColor": "0xFFFFFF", "ttfFile": "DroidSansFallback.ttf"},
    "ndi": {"vendor_name": "tamvel",
            "vendor_code": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
    "web": {"endpoints": "http://*:80,https://*:443", "webPath": "/customer/tamvel/web",
            "configPath": "/customer/tamvel/goahead", "upgradePath": "/var/upgrade"},
    "capability": {"support_sdi": false, "tally_led": false, "e_ink_display": false},
    "cipher": {"devname": "/dev/i2c-host", "scl_pin": 0, "sda_pin": 0, "addr": 0,
               "clk_freq": 100, "ai_clk_freq": 50},
    "stream": []
  }
})");

// The written form of the defaults with `patch` merged in (arrays replace).
json defaultsWith(const json& patch)
{
    // merge_patch merges objects key by key but replaces arrays outright, so a patched "stream" is
    // the whole expected list.
    json expected = kDefaultDocument;
    expected.merge_patch(patch);
    return expected;
}

// The records have no equality operator, so tests compare their written JSON instead.
json written(const T_system_info_cfg_t& cfg)
{
    json j;
    to_json(j, cfg);
    return j;
}

// Every line the device logger writes while it lives, as "level|file|function|text".
class LogCapture {
public:
    // The sink is attached to the shared device logger. The pattern gives level name, source file
    // name, function name and message, separated by bars.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)), logger_(Logger::get_logger())
    {
        sink_->set_pattern("%l|%s|%!|%v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture()
    {
        auto& sinks = logger_->sinks();
        // Removing the sink keeps later captures from seeing this object's lines and keeps the
        // logger from writing to a destroyed stream.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> result;
        std::istringstream in(text_.str());
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

TEST(SystemJsonRecords, DefaultsAreTheWrittenDefaultDocument)
{
    // The defaults must equal the document exactly, which also fixes the OSD's written keys as
    // fontColor and ttfFile.
    EXPECT_EQ(written(T_system_info_cfg_t{}), kDefaultDocument);

    // The NDI vendor code stands for 32 bytes in base64.
    const std::string code = T_ndi_t{}.vendor_code;
    ASSERT_EQ(code.size(), 44u);
    // Position 43 as the first non-alphabet character means the first 43 characters are all base64
    // digits and only the last one is padding.
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 43u);
    EXPECT_EQ(code.back(), '=');
    EXPECT_EQ(T_isp_t{}.magic_key, defaults::kIspMagicKey);
}

TEST(SystemJsonRecords, PartialDocumentsChangeOnlyWhatTheyHold)
{
    struct Case {
        const char* name;
        json input;
        json patch;  // merged into the default document
    };
    // Each case is read into fresh defaults, and the patch lists every member it should change.
    const std::vector<Case> cases = {
        {"one key", json::parse(R"({"SystemInfo": {"uart": {"baudrate": 9600}}})"),
         json::parse(R"({"SystemInfo": {"uart": {"baudrate": 9600}}})")},
        {"no SystemInfo", json::parse(R"({"Other": {"uart": {"baudrate": 9600}}})"), json::object()},
        {"SystemInfo null", json::parse(R"({"SystemInfo": null})"), json::object()},
        {"SystemInfo number", json::parse(R"({"SystemInfo": 5})"), json::object()},
        {"SystemInfo array", json::parse(R"({"SystemInfo": [{"uart": {"baudrate": 1}}]})"), json::object()},
        {"document not an object", json::parse(R"([{"SystemInfo": {}}])"), json::object()},
        {"record not an object", json::parse(R"({"SystemInfo": {"uart": "fast", "snr": [1], "isp": null}})"),
         json::object()},
        {"float truncated", json::parse(R"({"SystemInfo": {"uart": {"baudrate": 9600.9}}})"),
         json::parse(R"({"SystemInfo": {"uart": {"baudrate": 9600}}})")},
        {"negative float truncated toward zero", json::parse(R"({"SystemInfo": {"cipher": {"addr": -2.7}}})"),
         json::parse(R"({"SystemInfo": {"cipher": {"addr": -2}}})")},
        {"boolean as number", json::parse(R"({"SystemInfo": {"uart": {"baudrate": true}, "cipher": {"addr": false}}})"),
         json::parse(R"({"SystemInfo": {"uart": {"baudrate": 1}, "cipher": {"addr": 0}}})")},
        {"byte from boolean written as number", json::parse(R"({"SystemInfo": {"isp": {"mirror": true}}})"),
         json::parse(R"({"SystemInfo": {"isp": {"mirror": 1}}})")},
        {"keys match case-sensitively", json::parse(R"({"SystemInfo": {"UART": {"baudrate": 1}, "uart": {"Baudrate": 2, "DEVNAME": "x"}}})"),
         json::object()},
        {"unknown keys ignored", json::parse(R"({"SystemInfo": {"fan": {"speed": 3}, "uart": {"parity": "N", "devname": "/dev/ttyS2"}}})"),
         json::parse(R"({"SystemInfo": {"uart": {"devname": "/dev/ttyS2"}}})")},
        {"OSD read from its snake-case keys", json::parse(R"({"SystemInfo": {"osd": {"font_color": "0x00FF00", "fontColor": "0x0000FF"}}})"),
         json::parse(R"({"SystemInfo": {"osd": {"fontColor": "0x00FF00"}}})")},
        {"flags", json::parse(R"({"SystemInfo": {"capability": {"support_sdi": true, "e_ink_display": false}}})"),
         json::parse(R"({"SystemInfo": {"capability": {"support_sdi": true}}})")},
        {"streams start from defaults", json::parse(R"({"SystemInfo": {"stream": [{"width": 1280}, {}]}})"),
         json::parse(R"({"SystemInfo": {"stream": [{"width": 1280, "height": 1080, "number_codec": 5},
                                                    {"width": 1920, "height": 1080, "number_codec": 5}]}})")},
        {"stream entry not an object", json::parse(R"({"SystemInfo": {"stream": [5]}})"),
         json::parse(R"({"SystemInfo": {"stream": [{"width": 1920, "height": 1080, "number_codec": 5}]}})")},
    };
    for (const auto& c : cases) {
        T_system_info_cfg_t cfg;
        // None of these shapes may throw: non-objects are skipped and numbers are coerced.
        EXPECT_NO_THROW(from_json(c.input, cfg)) << c.name;
        EXPECT_EQ(written(cfg), defaultsWith(c.patch)) << c.name;
    }
}

TEST(SystemJsonRecords, ReadingIntoAnExistingRecordKeepsWhatIsAbsent)
{
    T_system_info_cfg_t cfg;
    cfg.SystemInfo.uart = {"/dev/ttyUSB0", 57600};
    cfg.SystemInfo.stream = {{640, 480, 1}, {320, 240, 2}};

    // get_to reads into the existing record, so only baudrate changes and the two streams stay.
    json::parse(R"({"SystemInfo": {"uart": {"baudrate": 9600}}})").get_to(cfg);
    EXPECT_EQ(cfg.SystemInfo.uart.devname, "/dev/ttyUSB0");
    EXPECT_EQ(cfg.SystemInfo.uart.baudrate, 9600);
    EXPECT_EQ(cfg.SystemInfo.stream.size(), 2u);

    // A list given is the whole list; an empty one empties it.
    json::parse(R"({"SystemInfo": {"stream": []}})").get_to(cfg);
    EXPECT_TRUE(cfg.SystemInfo.stream.empty());

    // Reading out a fresh record starts from the defaults.
    const auto uart_af = json::parse(R"({"baudrate": 460800})").get<T_uart_af_t>();
    EXPECT_EQ(uart_af.devname, "/dev/ttyS3");
    EXPECT_EQ(uart_af.baudrate, 460800);
}

TEST(SystemJsonRecords, TypeErrorsStopAtTheKeyInReadingOrder)
{
    struct Case {
        const char* name;
        json input;
        std::string message;
        json patch;  // what was read before the error, merged into the defaults
    };
    // Each patch shows the members set before the failing key.
    const std::vector<Case> cases = {
        {"number as text, after the device path",
         json::parse(R"({"SystemInfo": {"uart": {"devname": "/dev/ttyUSB0", "baudrate": "9600"}}})"),
         "type must be number, but is string",
         json::parse(R"({"SystemInfo": {"uart": {"devname": "/dev/ttyUSB0"}}})")},
        {"text as number", json::parse(R"({"SystemInfo": {"uart_af": {"devname": 3, "baudrate": 9600}}})"),
         "type must be string, but is number", json::object()},
        {"flag as number", json::parse(R"({"SystemInfo": {"capability": {"support_sdi": true, "tally_led": 1}}})"),
         "type must be boolean, but is number",
         json::parse(R"({"SystemInfo": {"capability": {"support_sdi": true}}})")},
        {"number as null", json::parse(R"({"SystemInfo": {"cipher": {"clk_freq": 400, "ai_clk_freq": null, "addr": 9}}})"),
         "type must be number, but is null",
         json::parse(R"({"SystemInfo": {"cipher": {"clk_freq": 400}}})")},
        {"stream as object", json::parse(R"({"SystemInfo": {"stream": {}}})"), "type must be array, but is object",
         json::object()},
        {"stream as null", json::parse(R"({"SystemInfo": {"stream": null}})"), "type must be array, but is null",
         json::object()},
        {"bad stream entry leaves the list whole",
         json::parse(R"({"SystemInfo": {"stream": [{"width": 1280}, {"height": "tall"}]}})"),
         "type must be number, but is string", json::object()},
        // Records are read uart, uart_af, isp, osd, ndi, stream, web, snr,
        // capability, cipher: web comes before snr, cipher after it.
        {"records in reading order",
         json::parse(R"({"SystemInfo": {"cipher": {"addr": 5}, "snr": {"width": "wide"},
                                        "web": {"webPath": "/w"}, "isp": {"flip": 1},
                                        "stream": [{"width": 1}]}})"),
         "type must be number, but is string",
         json::parse(R"({"SystemInfo": {"web": {"webPath": "/w"}, "isp": {"flip": 1},
                                        "stream": [{"width": 1, "height": 1080, "number_codec": 5}]}})")},
        // Within the sensor: frameRate, height, width, lensType, hdrFrameRate.
        {"sensor keys in reading order",
         json::parse(R"({"SystemInfo": {"snr": {"hdrFrameRate": 60, "width": [], "frameRate": 25, "height": 720}}})"),
         "type must be number, but is array",
         json::parse(R"({"SystemInfo": {"snr": {"frameRate": 25, "height": 720}}})")},
        // Within the tuning: iqfilePath, magic_key, iqserver, iqfilePCFile, ...
        {"tuning keys in reading order",
         json::parse(R"({"SystemInfo": {"isp": {"iqfilePCFile": "b", "iqserver": "on", "magic_key": 7, "iqfilePath": "a"}}})"),
         "type must be number, but is string",
         json::parse(R"({"SystemInfo": {"isp": {"iqfilePath": "a", "magic_key": 7}}})")},
        // Within the web server: webPath, upgradePath, endpoints, configPath.
        {"web keys in reading order",
         json::parse(R"({"SystemInfo": {"web": {"configPath": "/c", "endpoints": 80, "upgradePath": "/u"}}})"),
         "type must be string, but is number",
         json::parse(R"({"SystemInfo": {"web": {"upgradePath": "/u"}}})")},
        // Within the crypto bus: clk_freq, ai_clk_freq, addr, scl_pin, sda_pin, devname.
        {"crypto bus keys in reading order",
         json::parse(R"({"SystemInfo": {"cipher": {"devname": "/dev/i2c-1", "sda_pin": 4, "scl_pin": "x", "addr": 80}}})"),
         "type must be number, but is string",
         json::parse(R"({"SystemInfo": {"cipher": {"addr": 80}}})")},
    };
    for (const auto& c : cases) {
        T_system_info_cfg_t cfg;
        try {
            from_json(c.input, cfg);
            // Reaching this line means the input was accepted when it should have failed.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302) << c.name;
            EXPECT_EQ(std::string(e.what()), "[json.exception.type_error.302] " + c.message) << c.name;
        }
        // The state after the throw shows exactly where reading stopped.
        EXPECT_EQ(written(cfg), defaultsWith(c.patch)) << c.name;
    }
}

TEST(SystemJsonRecords, NumbersOutsideTheMemberRangeAreClamped)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    struct Case {
        json value;
        int integer;        // read into an integer member
        unsigned byte;      // read into a byte member
    };
    // Each value goes into an int and a byte. For example, 256 fits an int but becomes 255 in a
    // byte, and -1 becomes 0 in a byte.
    const std::vector<Case> cases = {
        {json(1e12), kMax, 255},
        {json(-1e12), kMin, 0},
        {json(2147483647.9), kMax, 255},
        {json(-2147483648.9), kMin, 0},
        {json(std::numeric_limits<double>::infinity()), kMax, 255},
        {json(std::nan("")), 0, 0},
        {json(4294967296LL), kMax, 255},
        {json(18446744073709551615ULL), kMax, 255},
        {json(std::numeric_limits<long long>::min()), kMin, 0},
        {json(256), 256, 255},
        {json(-1), -1, 0},
        {json(255.9), 255, 255},
        {json(-0.5), 0, 0},
    };
    for (const auto& c : cases) {
        T_isp_t isp;
        // The same value is written under both keys, so one read covers both target types.
        from_json(json{{"magic_key", c.value}, {"mirror", c.value}}, isp);
        EXPECT_EQ(isp.magic_key, c.integer) << c.value;
        EXPECT_EQ(isp.mirror, c.byte) << c.value;
    }
    // Parsed text goes the same way.
    T_uart_t uart;
    // This literal is too large for the parser's integer types, so it is stored as a float and
    // clamped through the float branch.
    json::parse(R"({"baudrate": 99999999999999999999})").get_to(uart);
    EXPECT_EQ(uart.baudrate, kMax);
}

TEST(SystemJsonRecords, WrittenRecordsReadBackExceptTheDisplay)
{
    T_system_info_cfg_t changed;
    auto& s = changed.SystemInfo;
    s.uart = {"/dev/ttyUSB1", 9600};
    s.uart_af = {"/dev/ttyUSB2", 57600, "zoom_x30", "roi_center"};
    s.snr = {1920, 1080, 60, 25, "imx327"};
    // The positional order follows the member order: six file names, magic_key, then iqserver,
    // mirror and flip.
    s.isp = {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "f.bin", -42, 1, 2, 3};
    s.osd = {"0x123456", "Other.ttf"};
    s.ndi = {"someone", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="};
    s.web = {"http://*:8080", "/w", "/c", "/u"};
    s.capability = {true, true, true};
    s.cipher = {"/dev/i2c-0", 1, 2, 0x50, 400, 200};
    s.stream = {{1280, 720, 1}, {640, 360, 2}};

    const json document = written(changed);
    // Keys come out in sorted order, bytes as plain numbers.
    EXPECT_EQ(document["SystemInfo"]["isp"].dump().rfind(R"({"flip":3,"iqHdrBrightPath")", 0), 0u);
    EXPECT_TRUE(document["SystemInfo"]["isp"]["mirror"].is_number_unsigned());

    T_system_info_cfg_t read_back;
    from_json(document, read_back);
    T_system_info_cfg_t expected = changed;
    // The written camel-case OSD keys are not read back, so the display record keeps its defaults.
    expected.SystemInfo.osd = T_osd_t{};
    EXPECT_EQ(written(read_back), written(expected));
}

// ---- the configuration file ----

namespace {

const std::string kConfigPath = "/customer/tamvel/config/system.config";

// Writes the camera's real configuration path: only inside the camera sandbox.
class SystemConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These tests write under /customer, so they run only where that tree is disposable.
        if (!std::getenv("CAMERA_SANDBOX"))
            GTEST_SKIP() << "needs the camera sandbox";
        Logger::get_logger();
        level_ = Logger::get_level();
        // Removing the file first lets every test start from a missing file.
        std::remove(kConfigPath.c_str());
    }
    void TearDown() override
    {
        if (std::getenv("CAMERA_SANDBOX"))
            Logger::set_level(level_);
    }
    static void writeConfig(const std::string& text, const std::string& path = kConfigPath)
    {
        // mkdir fails harmlessly when the directory already exists.
        for (const char* dir : {"/customer/tamvel", "/customer/tamvel/config"})
            mkdir(dir, 0755);
        std::ofstream(path) << text;
    }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    int level_ = 2;
};

}  // namespace

TEST_F(SystemConfigFile, MissingFileLeavesTheDefaults)
{
    LogCapture log;
    system_config config(kConfigPath);
    EXPECT_EQ(written(config.get_data()), kDefaultDocument);
    // Exactly one line is expected: the error for the missing file, logged from load_config.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"error|system_json.cpp|load_config|failed to open file: " + kConfigPath});

    json j;
    config.load_config(j);
    // With the file still missing, load_config hands back the records written as JSON, here the
    // unchanged defaults.
    EXPECT_EQ(j, kDefaultDocument);
    EXPECT_TRUE(j["SystemInfo"]["osd"].contains("fontColor"));
}

TEST_F(SystemConfigFile, ValuesInTheFileOverTheDefaults)
{
    writeConfig(R"({"SystemInfo":{"uart_af":{"devname":"/dev/ttyS1"}}})");
    system_config config(kConfigPath);
    const auto& info = config.get_data().SystemInfo;
    EXPECT_EQ(info.uart_af.devname, "/dev/ttyS1");
    EXPECT_EQ(info.uart_af.baudrate, 115200);
    // The uart record is untouched, even though its default devname equals the value given to
    // uart_af.
    EXPECT_EQ(info.uart.devname, "/dev/ttyS1");
    EXPECT_EQ(info.uart.baudrate, 115200);

    json j;
    config.load_config(j);
    // j holds the file exactly as parsed, not the merged records.
    EXPECT_EQ(j, json::parse(R"({"SystemInfo":{"uart_af":{"devname":"/dev/ttyS1"}}})"));
}

TEST_F(SystemConfigFile, BrokenFilesRaiseOutOfTheConstructor)
{
    struct Case {
        const char* name;
        const char* text;
        bool parse_error;  // else a type error
    };
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"cut short", R"({"SystemInfo":{"uart":{"baudrate":96)", true},
        {"syntax error", R"({"SystemInfo":{"uart" {"baudrate":9600}}})", true},
        {"wrong type", R"({"SystemInfo":{"uart":{"baudrate":"9600"}}})", false},
    };
    for (const auto& c : cases) {
        writeConfig(c.text);
        LogCapture log;
        if (c.parse_error)
            EXPECT_THROW(system_config{kConfigPath}, json::parse_error) << c.name;
        else
            EXPECT_THROW(system_config{kConfigPath}, json::type_error) << c.name;
        // The file opens, so no error line is written, and at the level in force no dump is logged
        // either.
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }

    // A valid document of another shape is no error.
    for (const char* text : {"[1, 2]", "5", "null", R"({"SystemInfo": "none"})"}) {
        writeConfig(text);
        system_config config(kConfigPath);
        EXPECT_EQ(written(config.get_data()), kDefaultDocument) << text;
    }
}

TEST_F(SystemConfigFile, DebugLevelLogsTheDocumentCompactAndSorted)
{
    const std::string text = "{\n  \"SystemInfo\": {\n    \"uart\": {\"devname\": \"/dev/ttyS1\", \"baudrate\": 9600},\n"
                             "    \"ndi\": {\"vendor_name\": \"Caméra\"}\n  }\n}\n";
    const std::string compact =
        R"({"SystemInfo":{"ndi":{"vendor_name":"Caméra"},"uart":{"baudrate":9600,"devname":"/dev/ttyS1"}}})";
    writeConfig(text);

    // Levels 0 and 1 log the document once, in compact form with sorted keys, and non-ASCII text
    // is kept as written.
    for (int level : {0, 1}) {
        Logger::set_level(level);
        LogCapture log;
        system_config config(kConfigPath);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"info|system_json.cpp|load_config|" + compact}) << level;
    }
    // At level 2 and above nothing is logged for a file that reads correctly.
    for (int level : {2, 3, 6}) {
        Logger::set_level(level);
        LogCapture log;
        system_config config(kConfigPath);
        EXPECT_TRUE(log.lines().empty()) << level;
    }

    // The dump comes before a type error in the same document.
    writeConfig(R"({"SystemInfo":{"uart":{"baudrate":"fast"}}})");
    Logger::set_level(1);
    LogCapture log;
    EXPECT_THROW(system_config{kConfigPath}, json::type_error);
    // The one line is the dump, because it is logged before from_json raises the type error.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(SystemConfigFile, LaterLoadsReadTheNewPathOverTheCurrentValues)
{
    writeConfig(R"({"SystemInfo":{"uart":{"devname":"/dev/ttyAMA0","baudrate":57600}}})");
    const std::string other = "/customer/tamvel/config/other.config";
    writeConfig(R"({"SystemInfo":{"uart":{"baudrate":1500000}}})", other);

    system_config config(kConfigPath);
    config.load_from_file(other);
    // Changing the path alone reads nothing, so the first file's baudrate still holds.
    EXPECT_EQ(config.get_data().SystemInfo.uart.baudrate, 57600);

    json j;
    config.load_config(j);
    // devname survives from the first file because the second file reads over the current values.
    EXPECT_EQ(config.get_data().SystemInfo.uart.devname, "/dev/ttyAMA0");
    EXPECT_EQ(config.get_data().SystemInfo.uart.baudrate, 1500000);

    // Changes stay in the object; the file is never written.
    const std::string before = readFile(other);
    config.get_data().SystemInfo.uart.baudrate = 9600;
    EXPECT_EQ(config.get_data().SystemInfo.uart.baudrate, 9600);
    EXPECT_EQ(readFile(other), before);
    // A fresh object reading the same file shows that the in-memory change was never written back.
    EXPECT_EQ(system_config(other).get_data().SystemInfo.uart.baudrate, 1500000);
}
