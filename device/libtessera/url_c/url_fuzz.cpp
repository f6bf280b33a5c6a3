// libFuzzer target for the message parsers: the IPC request text comes from
// any process on the camera, and its values may carry base64 records.
//
//   url_fuzz url_c/fuzz_seeds

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base64/base64.h"
#include "libcommon/url/url.h"
#include "libvisca/unpacking.h"
#include "logger/logger.h"
#include "url_c/url_c.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Logger::set_log_file("/tmp/url-fuzz.log", "", "off", 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::vector<char> text(input.c_str(), input.c_str() + std::strlen(input.c_str()) + 1);
    std::map<std::string, std::string> map = {{"func", ""}, {"value", ""}, {"pid", ""}, {"pname", ""}};
    T_comm_url_unpacket(text.data(), "upgrade", map);

    text.assign(input.c_str(), input.c_str() + std::strlen(input.c_str()) + 1);
    T_comm_url_param_t records[3] = {{"func", {}}, {"value", {}}, {"", {}}};
    if (T_comm_c_url_unpacket(text.data(), "upgrade", records, 3) == 1) {
        // Pack what came out into a buffer whose size the input picks.
        char out[600];
        const int outSize = size > 0 ? static_cast<int>(data[0]) * 2 + 1 : 0;
        T_comm_c_url_packet("upgrade", out, outSize, records, 3);

        unsigned int decodedSize = 0;
        delete[] T_comm_url_base64Decode(records[1].value, decodedSize);

        unsigned char message[kViscaStreamImageMessage + kViscaIpHeaderSize];
        int length = 0;
        T_visca_packing_inquiry_reply_base(VISCA_STREAM_IMAGE, records[1].value, message, &length);
    }
    return 0;
}
