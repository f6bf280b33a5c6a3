#pragma once
// The camera's side of VISCA, incoming: taking apart what a controller sent,
// bare or inside a VISCA-over-IP frame, into the function id that the
// packers of unpacking.h answer by.
//
// Every function reads exactly the byte count it is given and never past it.

#include "libvisca/visca_func.h"

// Results of t_visca_unpacking besides a function id (0 or more).
constexpr int kViscaNotInquiry = -1;      // no known inquiry
constexpr int kViscaIpControl = -3;       // the IP control message, the single byte 01
constexpr int kViscaBrokenIpFrame = -4;   // header missing, or its length disagrees

// Takes one received message apart. A bare message (first byte 80 to 8F) is
// copied to `out` as it is; an IP-framed one has its 8-byte header removed
// and its sequence number kept in g_visca_sn, so that the answer carries it
// back. Sets g_has_over_ip_header for every message that is not a broken
// frame. Returns the function id of a recognised inquiry, or one of the
// results above.
//
// `out` must hold `size` bytes: the message inside is never longer than what
// was received. It may be the same buffer as `data`.
int t_visca_unpacking(const unsigned char* data, int size, unsigned char* out, int* out_len);

// The function id of the inquiry that the bare message `data` is, or -1.
// Only the whole inquiry counts: a cut or padded one is no inquiry.
int t_visca_tcp_unpacking(const unsigned char* data, int size);

// Recognises a bare command: stores its function id through `func_id` and
// returns the value it carries. With no match it stores VISCA_NOT_SUPPORTED
// and returns -1; a command whose value decodes to -1 is told apart by its
// function id.
int t_visca_unpacking_command(const unsigned char* data, int size, int* func_id);
