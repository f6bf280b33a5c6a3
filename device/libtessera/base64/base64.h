#pragma once
// Base64 for byte records carried inside IPC message values. The alphabet is
// the standard one, but the fill character is "-": "=" already separates a
// key from its value in a message, so it cannot pad a value.
//
// Both calls hand back a buffer made with new[]; the caller releases it with
// delete[].

// Codes `size` bytes into a NUL-terminated text of 4 characters per started
// group of 3 bytes. Gives null for a null pointer (or when the text could not
// be sized or allocated).
char* T_comm_url_base64Encode(const unsigned char* data, unsigned int size);

// Decodes the whole groups of 4 characters of `text` (a trailing 1 to 3
// characters are ignored). Characters outside the alphabet count as zero
// bits; one trailing zero byte is dropped for every "-" in the decoded groups.
// The result is followed by a NUL that `size` does not count. A null text
// gives null and leaves `size` untouched.
unsigned char* T_comm_url_base64Decode(const char* text, unsigned int& size);
