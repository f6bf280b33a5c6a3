#pragma once
// The IPC message text over an ordered string map: the request handler's
// view of a request or a reply.
//
//   tamvel://<service>?<key>=<value>&<key>=<value>...
//
// Pairs are written in the map's key order (byte-wise, so upper-case keys
// come first). Nothing is escaped; see url_c/url_c.h for what a key, value
// or service name must not hold.

#include <map>
#include <string>

// The message for `service` with every pair of `params`. The "?" is written
// also when there are no pairs.
std::string T_comm_url_packet(const char* service, std::map<std::string, std::string> params);

// Checks scheme and service name of `msg` (cut up in place, not reusable
// afterwards) and sets the value of every key that `params` already holds
// and the message carries; other keys keep their values, so callers pre-fill
// the map with defaults. Returns 1 when the message was accepted, 0 otherwise.
int T_comm_url_unpacket(char* msg, const char* service, std::map<std::string, std::string>& params);
