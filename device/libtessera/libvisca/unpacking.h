#pragma once
// The camera's side of VISCA: building the messages it sends (commands to
// its controllers, answers to inquiries, the VISCA-over-IP header).
//
// Every packer writes into a caller's buffer and stores the message length
// through `len`. The buffer must hold the longest form of the function id
// asked for: kViscaMaxMessage bytes, kViscaStreamImageMessage for the stream
// image answer, and kViscaIpHeaderSize more for an IP-framed form.

#include <cstdint>

#include "libvisca/visca_func.h"

constexpr int kViscaMaxMessage = 21;
constexpr int kViscaIpHeaderSize = 8;

// The stream-image settings, carried base64-coded between the camera's
// programs and sent on unchanged.
struct T_visca_wf_stream_image_t {
    unsigned char bytes[89];
};
static_assert(sizeof(T_visca_wf_stream_image_t) == 89, "the record is sent byte for byte");

// 90 50 EE, the record, A5 5A FF.
constexpr int kViscaStreamImageMessage = static_cast<int>(sizeof(T_visca_wf_stream_image_t)) + 6;

// VISCA-over-IP framing of the last message parsed: 1 when it came inside a
// header, 0 when bare; and its sequence number as the four bytes arrived, so
// that an answer carries it back unchanged. Written by the parser.
extern int g_has_over_ip_header;
extern unsigned char g_visca_sn[4];

// Commands and short answers by function id with one 32-bit value. Returns 0,
// or -1 for an id with no form: then it logs "cmd err!" and writes the
// syntax-error answer 90 60 03 FF.
int T_visca_packing_command(int func_id, uint32_t value, unsigned char* out, int* len);

// Answers whose content is a record (ids 81, 82, 83, 84, 104, 110). `size` is
// the record's length for ids 84, 104 and 110; a length that does not fit the
// message is refused with -1. Other ids write nothing and return 0.
int T_visca_packing_command_ext(int func_id, const void* record, int size, unsigned char* out, int* len);

// Answers to inquiries with one value. Other ids write nothing and return 0.
int T_visca_packing_inquiry_reply(int func_id, uint32_t value, unsigned char* out, int* len);

// The stream-image answer (id 109) from the base64 text of its record. A
// record longer than T_visca_wf_stream_image_t is cut to it. Other ids write
// nothing and return 0.
int T_visca_packing_inquiry_reply_base(int func_id, const char* base64, unsigned char* out, int* len);

// Frames `payload` as a VISCA reply (01 11) when the message being answered
// came framed, else copies it bare.
int T_visca_packing_over_ip_header_visca(const unsigned char* payload, int size, unsigned char* out, int* len);

// Always frames `payload` as a control reply (02 01).
int T_visca_packing_over_ip_header_control(const unsigned char* payload, int size, unsigned char* out,
                                           int* len);
