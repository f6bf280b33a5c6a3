#pragma once
// The one numbering of VISCA functions in the camera: the packers build the
// message for a function id, the parser gives the function id of a received
// message, and the controller download sends the reboot command by its id.
//
// Names follow the message each id stands for. Ids that only ever carry an
// answer whose meaning belongs to the program asking are named by number.

enum T_visca_func_id : int {
    VISCA_AE_MODE = 0,               // 81 01 04 39 p; answered 90 50 p
    VISCA_BACKLIGHT = 1,             // 81 01 04 33 p / inquiry 81 09 04 33
    VISCA_FUNC_2 = 2,
    VISCA_IRIS_POSITION = 3,         // inquiry 81 09 04 4B
    VISCA_SHUTTER_POSITION = 4,      // inquiry 81 09 04 4A
    VISCA_FUNC_5 = 5,
    VISCA_RED_GAIN = 6,              // 81 01 04 43 00 00 p q / inquiry 81 09 04 43
    VISCA_BLUE_GAIN = 7,             // 81 01 04 44 00 00 p q / inquiry 81 09 04 44
    VISCA_GAIN_POSITION = 8,         // inquiry 81 09 04 4C
    VISCA_ZOOM_WIDE = 11,            // 81 01 04 07 3p
    VISCA_ZOOM_TELE = 12,            // 81 01 04 07 2p; received, every 81 01 04 07 p
    VISCA_ZOOM_STOP = 13,            // 81 01 04 07 00
    VISCA_BRIGHT_POSITION = 18,      // inquiry 81 09 04 4D

    // Pan-tilt drive, 81 01 06 01 <pan speed> <tilt speed> <direction>.
    VISCA_PT_LEFT = 19,              // 01 03
    VISCA_PT_RIGHT = 20,             // 02 03
    VISCA_PT_UP = 21,                // 03 01
    VISCA_PT_DOWN = 22,              // 03 02
    VISCA_PT_UP_LEFT = 23,           // 01 01
    VISCA_PT_DOWN_LEFT = 24,         // 01 02
    VISCA_PT_UP_RIGHT = 25,          // 02 01
    VISCA_PT_DOWN_RIGHT = 26,        // 02 02
    VISCA_PT_RESET = 27,             // 81 01 06 05
    VISCA_PT_HOME = 28,              // 81 01 06 04
    VISCA_PT_STOP = 29,              // 03 03
    VISCA_PT_ABSOLUTE = 30,          // 81 01 06 02 / inquiry 81 09 06 12
    VISCA_PT_RELATIVE = 31,          // 81 01 06 03

    VISCA_FUNC_33 = 33,              // 81 01 04 4F 00 00 00 p / inquiry 81 09 04 4F
    VISCA_FUNC_34 = 34,              // inquiry 81 09 11 7A
    VISCA_FUNC_35 = 35,              // 81 01 04 A2 00 00 p q / inquiry 81 09 04 A2
    VISCA_FUNC_36 = 36,              // 81 01 04 A1 00 00 p q / inquiry 81 09 04 A1
    VISCA_FUNC_37 = 37,              // 81 0A 01 44 01 p / inquiry 81 09 04 42
    VISCA_WHITE_BALANCE_MODE = 39,   // 81 01 04 35 p / inquiry 81 09 04 35
    VISCA_FUNC_40 = 40,
    VISCA_FUNC_41 = 41,
    VISCA_FUNC_42 = 42,
    VISCA_FUNC_43 = 43,
    VISCA_FUNC_44 = 44,
    VISCA_FLIP = 45,                 // 81 01 04 66 p / inquiry 81 09 04 66
    VISCA_MIRROR = 46,               // 81 01 04 61 p / inquiry 81 09 04 61
    VISCA_ZOOM_POSITION = 47,        // inquiry 81 09 04 47
    VISCA_PT_POSITION = 48,          // inquiry 81 09 06 12
    VISCA_FOCUS_POSITION = 49,       // inquiry 81 09 04 48
    VISCA_FUNC_50 = 50,
    VISCA_FUNC_51 = 51,
    VISCA_VERSION_TEXT = 52,         // answered 90 50 "major.minor" 00

    // Presets, 81 01 04 3F <action> <number>.
    VISCA_PRESET_RESET = 53,         // 00
    VISCA_PRESET_SET = 54,           // 01
    VISCA_PRESET_RECALL = 55,        // 02
    VISCA_PRESET_ACTION_04 = 56,     // 04 00
    VISCA_PRESET_RESET_CMD = 57,     // 00, as recognised
    VISCA_PRESET_SET_CMD = 58,       // 01, as recognised

    VISCA_FUNC_59 = 59,
    VISCA_FUNC_61 = 61,
    VISCA_FOCUS_DRIVE = 65,          // 81 01 04 08 p
    VISCA_FOCUS_AUTO = 66,           // 81 01 04 38 02
    VISCA_FOCUS_MANUAL = 67,         // 81 01 04 38 03
    VISCA_FUNC_68 = 68,
    VISCA_FUNC_69 = 69,

    // The camera's own commands to its controllers, 81 0C / 81 0E.
    VISCA_MCU_0C_01 = 70,
    VISCA_MCU_0E_01 = 71,
    VISCA_MCU_0C_02 = 72,
    MCU_REBOOT_COMMAND = 73,         // 81 0C 03 00
    VISCA_FUNC_74 = 74,
    VISCA_MCU_0C_04 = 75,
    VISCA_MCU_0C_05 = 76,            // also 81 01 04 47 p q r s, zoom direct
    VISCA_MCU_0E_02 = 77,
    VISCA_MCU_0C_06 = 78,
    VISCA_FUNC_79 = 79,
    // Answers whose content is a record the asking program fills.
    VISCA_FUNC_81 = 81,
    VISCA_FUNC_82 = 82,
    VISCA_FUNC_83 = 83,
    VISCA_FUNC_84 = 84,

    VISCA_MCU_0C_07 = 88,

    // Up / down / reset of an exposure or colour setting, 81 01 04 xx p.
    VISCA_BRIGHT_STEP = 89,          // 0D
    VISCA_RED_GAIN_STEP = 90,        // 03
    VISCA_BLUE_GAIN_STEP = 91,       // 04
    VISCA_IRIS_STEP = 92,            // 0B
    VISCA_SHUTTER_STEP = 93,         // 0A
    VISCA_GAIN_STEP = 94,            // 0C
    VISCA_EXPOSURE_COMP_STEP = 95,   // 0E

    VISCA_MENU = 96,                 // 81 01 06 06 p
    VISCA_MENU_STATUS = 97,          // inquiry 81 09 06 06
    VISCA_MCU_0C_09_01_01 = 98,
    VISCA_FUNC_99 = 99,
    VISCA_MCU_0C_09_01_05 = 101,
    VISCA_MCU_0E_03 = 102,
    VISCA_MCU_0C_09_01_06 = 103,
    VISCA_FUNC_104 = 104,
    VISCA_MCU_FOCUS_AUTO = 105,      // 81 0C 09 01 07 02
    VISCA_MCU_FOCUS_MANUAL = 106,    // 81 0C 09 01 07 03
    VISCA_FUNC_107 = 107,
    VISCA_FUNC_108 = 108,
    VISCA_STREAM_IMAGE = 109,        // inquiry 81 09 7E 7E EE
    VISCA_FUNC_110 = 110,

    // Direct positions, 81 01 04 xx 0p 0q 0r 0s.
    VISCA_IRIS_DIRECT = 111,         // 4B
    VISCA_SHUTTER_DIRECT = 112,      // 4A
    VISCA_GAIN_DIRECT = 113,         // 4C
    VISCA_BRIGHT_DIRECT = 114,       // 4D

    VISCA_MCU_0C_09_01_08 = 116,
    VISCA_NOT_SUPPORTED = 117,       // no command row matched

    // Pan-tilt drive with a 32-bit speed, 81 0C 08 <speed> <direction>:
    // the directions of 19 to 29, a thousand higher.
    VISCA_PT32_LEFT = 1019,
    VISCA_PT32_RIGHT = 1020,
    VISCA_PT32_UP = 1021,
    VISCA_PT32_DOWN = 1022,
    VISCA_PT32_UP_LEFT = 1023,
    VISCA_PT32_DOWN_LEFT = 1024,
    VISCA_PT32_UP_RIGHT = 1025,
    VISCA_PT32_DOWN_RIGHT = 1026,
    VISCA_PT32_STOP = 1029,
};
