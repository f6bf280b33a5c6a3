/*
 * Reads and writes the camera's configuration records as nlohmann JSON, and loads a configuration
 * file into them through system_config. A load runs from load_config, through the stream parse,
 * into from_json for the document root, which passes each nested object to its record's reader.
 * Each reader calls read_key for each key it knows, and the numbers go through number_from. The
 * to_json writers rebuild each object whole, so output keys come out sorted. A system_config
 * object holds the records and the file path; load_from_file only changes the path, and
 * load_config must then be called to read the new file.
 */
#include "libcommon/json/system_json.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <utility>

#include "logger/logger.h"

namespace tamvel_system {

using nlohmann::json;

namespace {

// A JSON number (or a boolean, read as 1 / 0) narrowed to the member's type.
// Floating point is cut toward zero; anything outside the member's range is
// clamped to it, since a file edited by hand may hold any number at all.
template <typename Number>
Number number_from(const json& v)
{
    using limits = std::numeric_limits<Number>;
    // nlohmann keeps signed, unsigned and floating numbers as separate kinds, so each kind gets
    // its own range check against the member type.
    switch (v.type()) {
    case json::value_t::number_integer: {
        const auto x = v.get_ref<const json::number_integer_t&>();
        // The limits are widened to the JSON's own signed type before comparing, so both sides
        // fit. For a byte member, -1 is below the minimum of 0 and returns 0.
        if (x < static_cast<json::number_integer_t>(limits::min()))
            return limits::min();
        if (x > static_cast<json::number_integer_t>(limits::max()))
            return limits::max();
        return static_cast<Number>(x);
    }
    case json::value_t::number_unsigned: {
        const auto x = v.get_ref<const json::number_unsigned_t&>();
        // An unsigned value can only overflow upward. For example, 4294967296 read into an int
        // returns INT_MAX.
        if (x > static_cast<json::number_unsigned_t>(limits::max()))
            return limits::max();
        return static_cast<Number>(x);
    }
    case json::value_t::number_float: {
        // Truncating first decides the edge cases. 2147483647.9 becomes 2147483647, meets the >=
        // test and returns INT_MAX. 255.9 read into a byte returns 255. -0.5 becomes -0.0, which
        // meets x <= 0 for a byte and returns 0.
        const double x = std::trunc(v.get_ref<const json::number_float_t&>());
        // NaN fails every comparison below, so without this test it would reach the cast.
        if (std::isnan(x))
            return 0;
        // Infinity passes through trunc unchanged and is caught by one of these two bounds.
        if (x <= static_cast<double>(limits::min()))
            return limits::min();
        if (x >= static_cast<double>(limits::max()))
            return limits::max();
        return static_cast<Number>(x);
    }
    case json::value_t::boolean:
        return v.get_ref<const json::boolean_t&>() ? 1 : 0;
    default:
        // This raises the library's own type error with id 302 and its message shape, so callers
        // catch one exception type, whether the bad value was a number or a string or boolean
        // member.
        throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    }
}

// Integer and byte members take any number or boolean through number_from, so out-of-range or
// fractional input never throws.
void read(const json& v, int& member) { member = number_from<int>(v); }
void read(const json& v, std::uint8_t& member) { member = number_from<std::uint8_t>(v); }
// Booleans and strings use the library's strict conversion: a number given for a flag raises 302
// "type must be boolean, but is number".
void read(const json& v, bool& member) { v.get_to(member); }
void read(const json& v, std::string& member) { v.get_to(member); }
// The list is replaced as a whole, each element starting from the defaults.
void read(const json& v, std::vector<T_stream_t>& member) { v.get_to(member); }
// Nested records go through their own reader, which ignores non-objects.
template <typename Record>
auto read(const json& v, Record& member) -> decltype(from_json(v, member))
{
    // The trailing return type lets this overload take part only for types that have a from_json
    // of their own, so it never competes with the scalar overloads above.
    from_json(v, member);
}

// Reads one key when the object holds it; the member keeps its value otherwise.
template <typename Member>
void read_key(const json& j, const char* key, Member& member)
{
    // Each reader checks is_object before calling this, so find runs on an object and matches keys
    // case-sensitively.
    const auto found = j.find(key);
    if (found != j.end())
        read(*found, member);
}

}  // namespace

// The readers below list their keys in the order they are read: a type error
// stops at that key, so the members before it already hold their new values.

void from_json(const json& j, T_uart_t& r)
{
    // For example, "uart": "fast" returns here and leaves devname and baudrate as they were.
    if (!j.is_object())
        return;
    read_key(j, "devname", r.devname);
    read_key(j, "baudrate", r.baudrate);
}

void to_json(json& j, const T_uart_t& r)
{
    // Assigning a whole new object drops anything j held before.
    j = json{{"devname", r.devname}, {"baudrate", r.baudrate}};
}

void from_json(const json& j, T_uart_af_t& r)
{
    if (!j.is_object())
        return;
    read_key(j, "devname", r.devname);
    read_key(j, "baudrate", r.baudrate);
    read_key(j, "lensMultiType", r.lensMultiType);
    read_key(j, "roiMode", r.roiMode);
}

void to_json(json& j, const T_uart_af_t& r)
{
    j = json{{"devname", r.devname},
             {"baudrate", r.baudrate},
             {"lensMultiType", r.lensMultiType},
             {"roiMode", r.roiMode}};
}

void from_json(const json& j, T_snr_info_t& r)
{
    if (!j.is_object())
        return;
    // The reading order differs from the order in which the keys are written, and it decides which
    // members are already updated when a later key fails.
    read_key(j, "frameRate", r.frameRate);
    read_key(j, "height", r.height);
    read_key(j, "width", r.width);
    read_key(j, "lensType", r.lensType);
    read_key(j, "hdrFrameRate", r.hdrFrameRate);
}

void to_json(json& j, const T_snr_info_t& r)
{
    j = json{{"width", r.width},
             {"height", r.height},
             {"frameRate", r.frameRate},
             {"hdrFrameRate", r.hdrFrameRate},
             {"lensType", r.lensType}};
}

void from_json(const json& j, T_isp_t& r)
{
    if (!j.is_object())
        return;
    read_key(j, "iqfilePath", r.iqfilePath);
    // magic_key is an int member, so it is clamped like any other number.
    read_key(j, "magic_key", r.magic_key);
    read_key(j, "iqserver", r.iqserver);
    read_key(j, "iqfilePCFile", r.iqfilePCFile);
    read_key(j, "iqfileBrightFile", r.iqfileBrightFile);
    // mirror and flip are bytes: true reads as 1, and 300 is clamped to 255.
    read_key(j, "mirror", r.mirror);
    read_key(j, "flip", r.flip);
    read_key(j, "iqHdrPath", r.iqHdrPath);
    read_key(j, "iqHdrPCPath", r.iqHdrPCPath);
    read_key(j, "iqHdrBrightPath", r.iqHdrBrightPath);
}

void to_json(json& j, const T_isp_t& r)
{
    j = json{{"iqfilePath", r.iqfilePath},
             {"iqfilePCFile", r.iqfilePCFile},
             {"iqfileBrightFile", r.iqfileBrightFile},
             {"iqHdrPath", r.iqHdrPath},
             {"iqHdrPCPath", r.iqHdrPCPath},
             {"iqHdrBrightPath", r.iqHdrBrightPath},
             {"magic_key", r.magic_key},
             // Switches are bytes: written as unsigned numbers, never as booleans.
             {"iqserver", r.iqserver},
             {"mirror", r.mirror},
             {"flip", r.flip}};
}

void from_json(const json& j, T_osd_t& r)
{
    if (!j.is_object())
        return;
    read_key(j, "font_color", r.font_color);
    read_key(j, "ttf_file", r.ttf_file);
}

void to_json(json& j, const T_osd_t& r)
{
    // Written under camel-case keys, unlike the snake-case ones the reader
    // takes: an OSD object written here reads back as nothing.
    j = json{{"fontColor", r.font_color}, {"ttfFile", r.ttf_file}};
}

void from_json(const json& j, T_ndi_t& r)
{
    if (!j.is_object())
        return;
    read_key(j, "vendor_name", r.vendor_name);
    read_key(j, "vendor_code", r.vendor_code);
}

void to_json(json& j, const T_ndi_t& r)
{
    j = json{{"vendor_name", r.vendor_name}, {"vendor_code", r.vendor_code}};
}

void from_json(const json& j, T_webproxy_t& r)
{
    if (!j.is_object())
        return;
    read_key(j, "webPath", r.webPath);
    read_key(j, "upgradePath", r.upgradePath);
    // endpoints is one string, so a number here raises a string type error after webPath and
    // upgradePath are already set.
    read_key(j, "endpoints", r.endpoints);
    read_key(j, "configPath", r.configPath);
}

void to_json(json& j, const T_webproxy_t& r)
{
    j = json{{"endpoints", r.endpoints},
             {"webPath", r.webPath},
             {"configPath", r.configPath},
             {"upgradePath", r.upgradePath}};
}

void from_json(const json& j, T_capability_set_t& r)
{
    if (!j.is_object())
        return;
    read_key(j, "support_sdi", r.support_sdi);
    read_key(j, "tally_led", r.tally_led);
    read_key(j, "e_ink_display", r.e_ink_display);
}

void to_json(json& j, const T_capability_set_t& r)
{
    j = json{{"support_sdi", r.support_sdi},
             {"tally_led", r.tally_led},
             {"e_ink_display", r.e_ink_display}};
}

void from_json(const json& j, T_cipher_set_t& r)
{
    if (!j.is_object())
        return;
    read_key(j, "clk_freq", r.clk_freq);
    read_key(j, "ai_clk_freq", r.ai_clk_freq);
    read_key(j, "addr", r.addr);
    read_key(j, "scl_pin", r.scl_pin);
    read_key(j, "sda_pin", r.sda_pin);
    read_key(j, "devname", r.devname);
}

void to_json(json& j, const T_cipher_set_t& r)
{
    j = json{{"devname", r.devname},
             {"scl_pin", r.scl_pin},
             {"sda_pin", r.sda_pin},
             {"addr", r.addr},
             {"clk_freq", r.clk_freq},
             {"ai_clk_freq", r.ai_clk_freq}};
}

void from_json(const json& j, T_stream_t& r)
{
    if (!j.is_object())
        return;
    read_key(j, "number_codec", r.number_codec);
    read_key(j, "height", r.height);
    read_key(j, "width", r.width);
}

void to_json(json& j, const T_stream_t& r)
{
    j = json{{"width", r.width}, {"height", r.height}, {"number_codec", r.number_codec}};
}

void from_json(const json& j, T_system_info_t& r)
{
    if (!j.is_object())
        return;
    read_key(j, "uart", r.uart);
    read_key(j, "uart_af", r.uart_af);
    read_key(j, "isp", r.isp);
    read_key(j, "osd", r.osd);
    read_key(j, "ndi", r.ndi);
    // stream is read before web and snr, so a bad sensor value still leaves a new stream list in
    // place.
    read_key(j, "stream", r.stream);
    read_key(j, "web", r.web);
    read_key(j, "snr", r.snr);
    read_key(j, "capability", r.capability);
    read_key(j, "cipher", r.cipher);
}

void to_json(json& j, const T_system_info_t& r)
{
    // Nested records convert through their own to_json, found by argument-dependent lookup.
    j = json{{"uart", r.uart},
             {"uart_af", r.uart_af},
             {"snr", r.snr},
             {"isp", r.isp},
             {"osd", r.osd},
             {"ndi", r.ndi},
             {"web", r.web},
             {"capability", r.capability},
             {"cipher", r.cipher},
             // An empty list stays an array, never null.
             {"stream", json::array()}};
    // Each entry is converted through T_stream_t's to_json as it is appended.
    for (const auto& stream : r.stream)
        j["stream"].push_back(stream);
}

void from_json(const json& j, T_system_info_cfg_t& r)
{
    if (!j.is_object())
        return;
    read_key(j, "SystemInfo", r.SystemInfo);
}

void to_json(json& j, const T_system_info_cfg_t& r)
{
    j = json{{"SystemInfo", r.SystemInfo}};
}

// Loading happens at once, so a parse error or type error from the file leaves the constructor and
// no object is made.
system_config::system_config(std::string path) : path_(std::move(path))
{
    // The parsed document is only needed during the load and is dropped after it.
    json document;
    load_config(document);
}

system_config::~system_config() = default;

void system_config::load_config(json& j)
{
    std::ifstream file(path_);
    if (!file.is_open()) {
        LOG_ERROR("failed to open file: {}", path_);
        // The caller still gets a full document: the JSON form of the current records, which are
        // the defaults on a first load.
        j = data_;
        return;
    }
    // An empty or malformed file throws parse_error here, before any record is touched.
    file >> j;
    // Below info level the whole document goes to the log, to tell what the
    // camera really read from a hand-edited file.
    if (Logger::get_level() < 2)
        LOG_INFO("{}", j.dump());
    // This reads over the current values, so keys missing from this file keep what an earlier load
    // or the defaults put there.
    from_json(j, data_);
}

T_system_info_cfg_t& system_config::get_data()
{
    // The caller can change the records through this reference; the file is left as it is.
    return data_;
}

void system_config::load_from_file(std::string path)
{
    // Only the next load_config reads the new path.
    path_ = std::move(path);
}

}  // namespace tamvel_system
