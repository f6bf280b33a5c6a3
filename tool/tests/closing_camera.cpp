#include "closing_camera.h"

#include <chrono>

namespace closingtest {
namespace {

// Reads up to the end of one line: false when the connection ended, failed
// or stayed quiet too long.
bool receiveLine(int connection)
{
    char c = 0;
    while (c != '\n') {
        if (testsupport::peerReceive(connection, &c, 1) != 1)
            return false;
    }
    return true;
}

bool sendText(int connection, const std::string& text)
{
    return testsupport::peerSend(connection, text.data(), text.size(), 2000) == static_cast<long>(text.size());
}

}  // namespace

ChattyCamera::ChattyCamera(std::string version)
    : version_(std::move(version)), listener_(testsupport::kCameraAddress, 23), thread_([this] { serve(); })
{
}

ChattyCamera::~ChattyCamera()
{
    stop_ = true;
    thread_.join();
}

void ChattyCamera::serve()
{
    while (!stop_) {
        const int connection = listener_.accept(100);
        if (connection < 0)
            continue;
        talkTo(connection);
        testsupport::peerClose(connection);
    }
}

void ChattyCamera::talkTo(int connection)
{
    const std::string prompt = "\r\nroot@camera:~# ";
    if (!sendText(connection, "camera login: ") || !receiveLine(connection) ||
        !sendText(connection, "Password: ") || !receiveLine(connection) || !sendText(connection, prompt))
        return;
    // No braces in the chatter: the tool reads the version from the text
    // between the first "{" and the last "}" it received.
    const std::string chatter = "kernel: ptz: motor step 0x1f3 ok; isp: frame 25 fps; onvif: keep-alive\r\n";
    std::string command;
    while (!stop_) {
        if (testsupport::peerReadable(connection, 2)) {
            char buffer[512];
            const long got = testsupport::peerReceive(connection, buffer, sizeof buffer, 100);
            if (got <= 0)
                return;
            command.append(buffer, static_cast<std::size_t>(got));
            if (command.find("sys.config\n") != std::string::npos) {
                command.clear();
                if (!sendText(connection, "{\"deviceID\":\"10000\",\"machineType\":\"268\",\"name\":\"PTZCamera\","
                                          "\"version\":\"" + version_ + "\"}" + prompt))
                    return;
            }
        }
        if (!sendText(connection, chatter))
            return;
        talked_ = true;
    }
}

}  // namespace closingtest
