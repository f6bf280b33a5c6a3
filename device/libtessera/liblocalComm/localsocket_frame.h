#pragma once
// The reply frame on a connected IPC socket: a 4-byte signed length in the
// host's byte order, then exactly that many bytes. The server writes it, the
// client reads it; both sides use these two functions so the rules live in
// one place. Internal to the library (and its tests and fuzz target).

namespace ipc_frame {

// Sends the length and then all `len` bytes of `reply`, never raising
// SIGPIPE. `len` must be 1 or more. Returns false when the peer went away or
// the socket's send time-out expired.
bool send_reply(int fd, const void* reply, int len);

// Reads one reply frame from `fd` for a client call:
//   - a length that does not arrive in full counts as 0; a negative one
//     fails with `*reply_len` 0;
//   - `*reply` null: the reply goes into a malloc buffer with a NUL after
//     the bytes received, handed over only when something was received;
//   - otherwise `*reply` is a buffer of `*reply_len` bytes and at most that
//     many are read (a longer reply is cut, with an info line in the log).
// `*reply_len` ends as the bytes received (0 at end of stream, -1 when the
// receive failed or timed out). Returns 0 when at least one byte arrived,
// else -1.
int read_reply(int fd, char** reply, int* reply_len);

}  // namespace ipc_frame
