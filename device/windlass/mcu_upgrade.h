#pragma once
// The controller download: writing a microcontroller or autofocus-lens
// controller image into the controller's flash through its bootloader, with
// the frames of the firmware transfer protocol over the controller's serial
// line, and the microcontroller's reboot command.
//
// The download blocks its caller's thread for its whole length (a 320 ms
// pause follows every full 2 KiB packet, and no frame but the lens
// controller's start frame goes out before the one before it has been
// answered, which on a slow line comes after the pause) and reports its progress in g_mcu_upgrade_status and
// g_mcu_upgrade_pos.

#include <string>

// The controller image of a microcontroller or lens-controller package, as
// unpacked and verified.
constexpr const char* kControllerImage = "/var/mcu/VL.bin";
// Where the serial lines are configured (records "uart" and "uart_af").
constexpr const char* kDeviceConfigFile = "/customer/tamvel/config/system.config";

// Downloads the image for `type` (FILE_TYPE_MCU or FILE_TYPE_AF) with up to
// five tries; after a failed try the microcontroller is restarted and the
// next try begins a second later. With `reboot`, a successful download ends
// with "reboot -d 4". Always 0: the outcome is in g_mcu_upgrade_status.
int mcu_upgrade(bool reboot, int type);

// mcu_upgrade(true, g_file_type), for the install after a transfer. Null.
void* mcu_upgrade(void*);

// One try: frees the serial device, opens it and downloads the image. 0 when
// the handshake, the start frame and every data packet were answered CC DD,
// each within its bound (the line time of the frame and of its answer on a
// line 5 % slower than configured, and the room the frame leaves its
// controller: 1.32 s, 5 s for the start frame and the lens controller's
// handshake), and no answer came sooner than the line, up to 5 % fast, could
// carry its frame and itself (the finish frame's answer may be left out; the
// lens controller's handshake may go unanswered, its answer then taken until
// the start frame goes out), -1 when the try failed: a pair other than CC DD
// came, or a CC DD that no frame could own (one while no frame was owed an
// answer, or one sooner than the owed frame could be answered), or one of
// those answers did not come. The packet's answer comes before its progress
// is written.
//
// A failed try leaves the line settled for the next one: once its output
// has drained (on a line held stopped, it is dropped after a data packet's
// line time and its room), whatever comes is read and discarded until
// nothing has come for 1.32 s, and no sooner than the room of the frame
// still owed an answer past that frame's bound (so an answer up to that
// late is discarded too); a controller that never falls quiet holds the
// try 10 s longer at most.
int mcu_upgrade_sub(bool reboot, int type);

// Sends the microcontroller its reboot command on the "uart" line; no answer
// is awaited.
void send_to_mcu_reboot();

// The name of the program that holds `device` open, as the camera's `lsof`
// lists it; "" when no program does.
std::string get_mcucomm_process_name(const std::string& device);
