#pragma once
// Request/reply exchanges between the camera's processes over Unix-domain
// stream sockets. Every service owns one socket file under "/var/" and runs
// one server on it; a client opens a fresh connection per request, sends it,
// optionally reads one reply and closes.
//
// On the wire: the client sends its request bytes as they are; the server
// reads at most IPC_REQUEST_MAX bytes of it, and answers (only when it has
// something to say) with the reply length as a 4-byte signed integer in the
// host's byte order followed by exactly that many bytes, then closes. The
// transport never looks inside the bytes.
//
// Results: 0 for success, -1 for failure, as everywhere in this library.

#include <cstdint>

// Longest request the server reads; what the handler gets is always followed
// by a NUL.
constexpr int IPC_REQUEST_MAX = 860;
// Size of the reply buffer a handler fills, and of T_ipc_client_send's reply.
constexpr int IPC_REPLY_MAX = 1024;
// Receive time-out of every client call that does not take one, in seconds.
constexpr int IPC_CLIENT_TIMEOUT_SEC = 6;

// Server handler: gets the request (NUL-terminated, `request_len` bytes), a
// zero-filled reply buffer of IPC_REPLY_MAX bytes and the reply length, which
// it must set on every call (0: no reply). Its result is ignored.
typedef int (*T_ipc_handler_fp)(unsigned char* request, int request_len,
                                unsigned char* reply, int* reply_len);

// Server callback: to answer, stores a reply buffer allocated with malloc and
// its length; the server sends and frees it. Both start out null and 0.
typedef void (*T_ipc_callback_fp)(const char* request, int request_len,
                                  char** reply, int* reply_len);

// Reply callback of T_ipc_client_send, called on the sending thread.
typedef void (*T_ipc_client_fp)(const char* reply, int reply_len);

// ---- server ----

// Register the server's handler; clears a callback set by T_ipc_server_init3.
void T_ipc_server_init2(T_ipc_handler_fp handler);
// Register the server's callback; clears a handler set by T_ipc_server_init2.
void T_ipc_server_init3(T_ipc_callback_fp callback);

// Serve on `path`. With `run_here` null the server runs on a new thread and
// this returns at once; otherwise it runs on the calling thread and returns
// only once the server has failed. Returns 0 in every case. `path` must stay
// valid for as long as the server runs.
int T_ipc_server_start(const char* path, void* run_here = nullptr);

// Body of the server thread; `path` is the socket path (const char*).
void* thread_transfer(void* path);

// The server loop. Returns -1 when the socket cannot be set up and never
// returns otherwise.
int start_server_listen(const char* path);

// ---- client ----

// The common step of every client call. `reply` and `reply_len` describe
// where the reply goes: `reply_len` null reads no reply; `*reply` null makes
// the call allocate (malloc, length + 1 bytes, NUL-terminated; the caller
// frees it); otherwise `*reply` is the caller's buffer of `*reply_len` bytes.
// On return `*reply_len` holds the bytes received.
int client_send(const char* path, const char* data, int len, char** reply,
                int* reply_len, int timeout_sec);

// Store the reply callback used by T_ipc_client_send. Returns 0.
int T_ipc_client_init(T_ipc_client_fp callback);

// Send and hand the reply (up to IPC_REPLY_MAX bytes) to the reply callback,
// also after a failure (with length 0, or -1 when the reply read failed).
int T_ipc_client_send(const char* path, const char* data, int len);

// Reply into the caller's buffer; `*reply_len` holds its size on entry and
// the bytes received on return.
int T_ipc_client_send_ext(const char* path, const char* data, int len, char* reply,
                          int* reply_len);
int T_ipc_client_send_ext2(const char* path, const char* data, int len, char* reply,
                           int* reply_len, int timeout_sec);

// Reply into `*reply` (of `*reply_len` bytes) when set; when null, into a
// buffer the call allocates and the caller frees.
int T_ipc_client_send_ext3(const char* path, const char* data, int len, char** reply,
                           int* reply_len);

// Send the same request to every path in order, reading no reply. Returns
// the result of the last send; -1 when there is no path at all.
int T_ipc_client_send_multi(const char* const* paths, int count, const char* data, int len);

// ---- the services' socket paths ----

const char* T_ipc_get_stream_path();
const char* T_ipc_get_network_path();
const char* T_ipc_get_wifi_path();
const char* T_ipc_get_onvif_path();
const char* T_ipc_get_upgrade_path();
const char* T_ipc_get_monitor_path();
const char* T_ipc_get_uvc_path();
const char* T_ipc_get_webproxy_path();
const char* T_ipc_get_ntp_path();
const char* T_ipc_get_mcu_path();
const char* T_ipc_get_system_path();
const char* T_ipc_get_video_path();

// Network-stream services: 0 NDI, 1 RTSP, 2 RTMP, 3 websocket, 4 SRT,
// 5 GB28181; "" for any other index.
const char* T_ipc_get_network_stream_path(unsigned int index);
// All network-stream paths in index order; stores their count (6) in
// `count`. The array belongs to the library.
const char* const* T_ipc_get_all_network_stream_path(int* count);
