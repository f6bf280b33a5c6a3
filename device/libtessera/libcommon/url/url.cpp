/*
 * Builds and reads the IPC message text. Packing appends the service name and each map pair after
 * the scheme. Unpacking compares the scheme prefix, splits the message with url_parse, compares
 * the service name, and copies url_get_value results into keys the map already holds.
 */
#include "libcommon/url/url.h"

#include <cstring>

#include "logger/logger.h"
#include "url_c/url_c.h"

std::string T_comm_url_packet(const char* service, std::map<std::string, std::string> params)
{
    std::string text = kUrlScheme;
    // A null service leaves the name empty.
    if (service)
        text += service;
    text += '?';
    bool first = true;
    for (const auto& [key, value] : params) {
        if (!first)
            text += '&';
        first = false;
        text += key;
        text += '=';
        text += value;
    }
    return text;
}

int T_comm_url_unpacket(char* msg, const char* service, std::map<std::string, std::string>& params)
{
    if (!msg || std::strncmp(msg, kUrlScheme, kUrlSchemeLength) != 0) {
        LOG_ERROR("url head unmatch!");
        return 0;
    }

    char* pairs = nullptr;
    char* end = nullptr;
    char* name = nullptr;
    if (!url_parse(msg, &pairs, &end, &name))
        return 0;
    if (std::strcmp(name, service) != 0)
        return 0;

    for (auto& [key, value] : params) {
        if (const char* found = url_get_value(key.c_str(), pairs, end))
            value = found;
    }
    return 1;
}
