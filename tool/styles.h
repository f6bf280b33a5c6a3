#pragma once

// The tool's looks: one dark theme, given as Qt style sheets.

// Title bar of the frame-less window: rounded on top, square below where the
// working area joins it.
inline constexpr char titleBarStyle[] =
    "QWidget { background-color: #2c2c2c;"
    " border-top-left-radius: 10px; border-top-right-radius: 10px;"
    " border-bottom-right-radius: 0px; border-bottom-left-radius: 0px; }";

inline constexpr char titleTextStyle[] =
    "QLabel { color : rgba(227,227,227,1); font-size : 18px;background-color: transparent; }";

inline constexpr char titleButtonStyle[] =
    "QPushButton { background: transparent; color: rgba(227, 227, 227,1);"
    " border: 0px solid #2e6da4; padding: 0px 0px; font-size: 20px; border-radius: 6px; }"
    "QPushButton:hover { background: rgba(60, 60, 60, 0.9); }"
    "QPushButton:pressed { background: rgba(60, 60, 60, 1); }";

inline constexpr char closeButtonStyle[] =
    "QPushButton { background: transparent; color: rgba(227, 227, 227,1);"
    " border: 0px solid #2e6da4; padding: 0px 0px; font-size: 20px; border-radius: 6px; }"
    "QPushButton:hover { background: rgba(196, 43, 28, 0.9); }"
    "QPushButton:pressed { background: rgba(196, 43, 28, 1); }";

// The dark rounded panel that holds the title bar and the working area.
inline constexpr char topPanelStyle[] =
    "QWidget { background-color: rgb(24,24,24);"
    " border-top-left-radius: 10px; border-top-right-radius: 10px;"
    " border-bottom-left-radius: 10px; border-bottom-right-radius: 10px; }";

// Upgrade window: reaches every child that does not set these itself.
inline constexpr char upgradeWindowStyle[] =
    "QWidget { border-top-left-radius: 10px; border-top-right-radius: 10px;"
    " border-bottom-left-radius: 10px; border-bottom-right-radius: 10px;"
    " background-color: rgb(0,0,0); }";

inline constexpr char labelStyle[] =
    "QLabel { color : rgba(227,227,227,1); font-size : 20px;background-color: transparent; }";

inline constexpr char editStyle[] =
    "QLineEdit { background-color: #2E2E2E; color: white; border: 0px solid #444444;"
    " padding: 8px 12px; font-size: 20px; border-radius: 10px; }"
    "QLineEdit:focus { border: 0px solid #444444; background-color: #494949; }"
    "QLineEdit:disabled { background-color: #393939; color: white; border: 0px solid #95a5a6; }";

// The green action buttons; the message dialog's OK button looks the same.
inline constexpr char greenButtonStyle[] =
    "QPushButton { background: rgb(34,178,76); color: rgb(227,227,227); border: 0px solid #2e6da4;"
    " padding: 0px 10px; font-size: 20px;"
    " border-top-left-radius: 6px; border-top-right-radius: 6px;"
    " border-bottom-left-radius: 6px; border-bottom-right-radius: 6px; }"
    "QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
    " stop:0 rgb(39,188,86), stop:1 rgb(40,190,90)); }"
    "QPushButton:pressed { background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
    " stop:0 rgb(34,176,76), stop:1 rgb(30,170,70)); }";

// Added to the green rules for START UPGRADE, which turns grey while a job
// holds it.
inline constexpr char startButtonDisabledRule[] =
    "QPushButton:disabled { background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
    " stop:0 rgb(90,90,90), stop:1 rgb(60,60,60)); }";

inline constexpr char progressStyle[] =
    "QProgressBar#progressBar { border: 0px solid #333333; border-radius: 5px;"
    " background-color: #2a2a2a; text-align: center; font-weight: bold; color: white; font-size: 20px; }"
    "QProgressBar#progressBar::chunk { background: qlineargradient(x1:0, y1:0, x2:1, y2:0,"
    " stop:0 #22b24c, stop:1 #29bf52); border-radius: 5px; }"
    "QProgressBar::chunk { margin: 1px; }"
    "QProgressBar:disabled { background-color: #0a0a0a; border-color: #1a1a1a; color: #666666; }";

inline constexpr char logoStyle[] = "background-color:transparent;";

// Message dialog: the dimming layer, the box and its OK button. The box rule
// names the dialog's object so its children keep their own looks.
inline constexpr char overlayStyle[] = "background-color: rgba(0, 0, 0, 0.5);";

inline constexpr char dialogBoxStyle[] =
    "QWidget#CustomModalDialog { border: 1px solid #3B3B3B; background-color: #25252B; border-radius: 10px; }";
