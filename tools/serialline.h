#pragma once
// The controller's side of the command line: the device opened raw at
// 115200 8N1, each typed line sent as one read window of the daemon, and
// the reply collected until the line goes quiet.

#include <string>
#include <vector>

// The commands of a typed line: split at each ";" (a "\;" is a ";" of the
// command itself), blanks around each trimmed, empty ones left out, and
// the escapes \0 \r \n \\ \xHH turned into their bytes.
std::vector<std::string> splitCommands(const std::string &line);
// The bytes of one read window: the commands with a zero byte between
// them and "\n" at the end, so that the window ends after the last one.
std::string windowOf(const std::vector<std::string> &commands);

class SerialLine {
public:
    struct Timing {
        int firstByteMs = 3000; // a query's reply must begin within this
        int quietMs = 250;      // the reply has ended after this much silence
        int maxMs = 30000;      // no reply is read for longer than this
        int silentCommandMs = 300; // how long to listen after a command that does not reply
    };

    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // Opens `device` raw at 115200 8N1 (a pty takes the settings too);
    // false with the reason in `error`.
    bool open(const std::string &device, std::string *error);
    int fd() const { return m_fd; }

    // Writes all of `bytes`, waiting at most `timeoutMs` for the line.
    bool write(const std::string &bytes, int timeoutMs = 2000);
    // Reads what arrives: waits up to `firstByteMs` for the first byte,
    // then until `quietMs` pass without a byte, `maxMs` at most in all.
    std::string read(int firstByteMs, int quietMs, int maxMs);
    // What has arrived already, without waiting.
    std::string readAvailable();
    // Sends the window of `commands` and reads its reply; a window that
    // expects a reply waits `timing.firstByteMs` for it, one that does not
    // listens for `timing.silentCommandMs`.
    std::string exchange(const std::vector<std::string> &commands, bool expectReply, const Timing &timing);

private:
    int m_fd = -1;
};
