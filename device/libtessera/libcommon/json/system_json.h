#pragma once
// The camera's device configuration as plain records, one per object of the
// "SystemInfo" document in "/customer/tamvel/config/system.config".
//
// Each record has a from_json / to_json pair found by nlohmann-json's
// argument-dependent lookup. Reading starts from the record's current values:
// a missing key keeps its value, a value that is not an object leaves the
// whole record as it is, and a value of the wrong type raises the library's
// type error 302 after the keys read before it have taken their new values.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamvel_system {

// Built-in values that stand for the maker's own: neutral placeholders, kept
// here only, so every program built on these records agrees on them.
namespace defaults {
// Numeric key of the image-signal-processor settings.
constexpr int kIspMagicKey = 0x12345678;
// Company name the camera presents to NDI receivers.
constexpr const char* kVendorName = "tamvel";
// NDI vendor code: 32 bytes, written as 44 base64 characters (all zero here).
constexpr const char* kVendorCode = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
}  // namespace defaults

// Serial line to the microcontroller.
struct T_uart_t {
    std::string devname = "/dev/ttyS1";
    int baudrate = 115200;
};

// Serial line to the autofocus-lens controller.
struct T_uart_af_t {
    std::string devname = "/dev/ttyS3";
    int baudrate = 115200;
    std::string lensMultiType = "vl10x_v1001";
    std::string roiMode = "roi_matrix";
};

// Image sensor.
struct T_snr_info_t {
    int width = 3840;
    int height = 2160;
    int frameRate = 30;
    int hdrFrameRate = 30;
    std::string lensType = "imx415";
};

// Image-signal-processor tuning files and switches.
struct T_isp_t {
    std::string iqfilePath = "imx415_api.bin";
    std::string iqfilePCFile = "imx415_pc_api.bin";
    std::string iqfileBrightFile = "imx415_bright_api.bin";
    std::string iqHdrPath = "imx327_hdr_api.bin";
    std::string iqHdrPCPath = "imx327_hdr_pc_api.bin";
    std::string iqHdrBrightPath = "imx327_hdr_bright_api.bin";
    int magic_key = defaults::kIspMagicKey;
    std::uint8_t iqserver = 0;
    std::uint8_t mirror = 0;
    std::uint8_t flip = 0;
};

// On-screen display.
struct T_osd_t {
    std::string font_color = "0xFFFFFF";
    std::string ttf_file = "DroidSansFallback.ttf";
};

// Identity presented to NDI receivers.
struct T_ndi_t {
    std::string vendor_name = defaults::kVendorName;
    std::string vendor_code = defaults::kVendorCode;
};

// The camera's web server.
struct T_webproxy_t {
    std::string endpoints = "http://*:80,https://*:443";
    std::string webPath = "/customer/tamvel/web";
    std::string configPath = "/customer/tamvel/goahead";
    std::string upgradePath = "/var/upgrade";
};

// Hardware features of the camera model.
struct T_capability_set_t {
    bool support_sdi = false;
    bool tally_led = false;
    bool e_ink_display = false;
};

// Bus of the crypto chip.
struct T_cipher_set_t {
    std::string devname = "/dev/i2c-host";
    int scl_pin = 0;
    int sda_pin = 0;
    int addr = 0;
    int clk_freq = 100;
    int ai_clk_freq = 50;
};

// One video stream.
struct T_stream_t {
    int width = 1920;
    int height = 1080;
    int number_codec = 5;
};

struct T_system_info_t {
    T_uart_t uart;
    T_uart_af_t uart_af;
    T_snr_info_t snr;
    T_isp_t isp;
    T_osd_t osd;
    T_ndi_t ndi;
    T_webproxy_t web;
    T_capability_set_t capability;
    T_cipher_set_t cipher;
    std::vector<T_stream_t> stream;
};

// The document root: everything sits under "SystemInfo".
struct T_system_info_cfg_t {
    T_system_info_t SystemInfo;
};

void from_json(const nlohmann::json& j, T_uart_t& r);
void to_json(nlohmann::json& j, const T_uart_t& r);
void from_json(const nlohmann::json& j, T_uart_af_t& r);
void to_json(nlohmann::json& j, const T_uart_af_t& r);
void from_json(const nlohmann::json& j, T_snr_info_t& r);
void to_json(nlohmann::json& j, const T_snr_info_t& r);
void from_json(const nlohmann::json& j, T_isp_t& r);
void to_json(nlohmann::json& j, const T_isp_t& r);
void from_json(const nlohmann::json& j, T_osd_t& r);
void to_json(nlohmann::json& j, const T_osd_t& r);
void from_json(const nlohmann::json& j, T_ndi_t& r);
void to_json(nlohmann::json& j, const T_ndi_t& r);
void from_json(const nlohmann::json& j, T_webproxy_t& r);
void to_json(nlohmann::json& j, const T_webproxy_t& r);
void from_json(const nlohmann::json& j, T_capability_set_t& r);
void to_json(nlohmann::json& j, const T_capability_set_t& r);
void from_json(const nlohmann::json& j, T_cipher_set_t& r);
void to_json(nlohmann::json& j, const T_cipher_set_t& r);
void from_json(const nlohmann::json& j, T_stream_t& r);
void to_json(nlohmann::json& j, const T_stream_t& r);
void from_json(const nlohmann::json& j, T_system_info_t& r);
void to_json(nlohmann::json& j, const T_system_info_t& r);
void from_json(const nlohmann::json& j, T_system_info_cfg_t& r);
void to_json(nlohmann::json& j, const T_system_info_cfg_t& r);

// Reads the camera's configuration file into the records above. The file is
// only read: when it cannot be opened the built-in defaults stay in force.
// A file that holds no valid JSON, or a value of the wrong type, raises the
// JSON library's error out of the constructor and load_config; what a broken
// file means is the caller's decision.
class system_config {
public:
    explicit system_config(std::string path);
    ~system_config();

    // Reads the file at the current path into the records. On return j holds
    // the document read, or the JSON form of the records when the file could
    // not be opened.
    void load_config(nlohmann::json& j);

    // Changes made through the reference stay in this object only.
    T_system_info_cfg_t& get_data();

    // Changes the path for the next load_config; reads nothing.
    void load_from_file(std::string path);

private:
    T_system_info_cfg_t data_;
    std::string path_;
};

}  // namespace tamvel_system
