#pragma once
// Which on-screen-display item a received VISCA message concerns, and the
// value it carries as the short text the display shows. The item numbers
// are the display's own, not VISCA function ids.

// The item for a message the display has nothing to show for.
constexpr int kViscaOsdNothing = 116;

// The longest text that does not copy message bytes: a 32-bit number in
// decimal with its sign, and the NUL after it.
constexpr int kViscaOsdTextMin = 12;

// Classifies `msg`. A first byte 82 to 87 is rewritten to 81 in the
// caller's message, so that every camera address reads alike afterwards.
// When the item has a text, it is written to `text` and its length (without
// any NUL that follows it) stored through `text_len`; for an item without
// text neither is touched. A focus drive byte other than stop, near or far
// is written as its text although the message gives kViscaOsdNothing.
//
// `text` must hold the larger of `size` and kViscaOsdTextMin bytes: the
// titles are copied from the message itself, every other text is shorter.
int T_visca_unpacking_osd(unsigned char* msg, int size, char* text, int* text_len);
