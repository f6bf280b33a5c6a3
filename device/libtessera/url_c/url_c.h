#pragma once
// The IPC message text over a caller's array of fixed-size records, and the
// two routines that cut a received message up in place (the map flavour in
// libcommon/url uses them too).
//
//   tamvel://<service>?<key>=<value>&<key>=<value>...
//
// Nothing is escaped: a key holds no "=" or "&", a value no "&", a service
// name no "?". A value may hold "=": only the first one after the key
// separates.

// The scheme every message starts with.
constexpr const char kUrlScheme[] = "tamvel://";
constexpr int kUrlSchemeLength = sizeof(kUrlScheme) - 1;

// Size of a record's value field: at most 255 characters and the NUL.
constexpr int kUrlValueSize = 256;

struct T_comm_url_param_t {
    const char* key;
    char value[kUrlValueSize];
};

// Cuts `url` in place: NUL over the ":" of the first "://", over the "?"
// after the service name and over every "&" after it, so that the pairs lie
// one after another as NUL-terminated strings up to `*end`. Without a "?"
// there are no pairs (`*params` is `*end`). Returns 1, or 0 without "://".
int url_parse(char* url, char** params, char** end, char** service);

// The value of `key` among the cut-up pairs from `params` to `end`: the text
// after "key=", the empty string for a bare "key", null when absent. The
// first matching pair wins.
char* url_get_value(const char* key, char* params, char* end);

// Writes the message for `service` and the `count` records, in array order,
// into `buf`. Never writes past `size` bytes: a message that does not fit is
// cut at `size` - 1 characters and NUL-terminated. Writes nothing when `size`
// is 0 or less. Returns the number of characters written (without the NUL).
int T_comm_c_url_packet(const char* service, char* buf, int size, const T_comm_url_param_t* params,
                        int count);

// Checks scheme and service name of `msg` (cut up in place, not reusable
// afterwards) and fills the value field of every record whose key appears,
// at most 255 characters. Records whose keys are absent keep their values.
// Returns 1 when the message was accepted, 0 otherwise; logs nothing.
int T_comm_c_url_unpacket(char* msg, const char* service, T_comm_url_param_t* params, int count);
