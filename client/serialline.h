#pragma once
// The controller's side of the board's command line: the device opened
// raw at 115200 8N1, read windows written whole, and replies read with a
// bound on every wait. Standard library and POSIX only.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace z540ctl {

// The most bytes the daemon reads in one window; the bytes after them
// open the next one.
constexpr size_t readWindowSize = 640;

// The bytes of one read window of the daemon: the commands with a zero
// byte between them and "\n" at the end, so that the window closes after
// the last one.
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

    // Opens `device` raw at 115200 8N1, no flow control (a pty takes the
    // settings too) and drops what was waiting in its input; false with
    // the reason in `error` (the device missing, not a serial line).
    bool open(const std::string &device, std::string *error);
    // Talks on `fd`, a descriptor opened and set up elsewhere (the master
    // of a pty that plays the board's line, say); it stays its opener's to
    // close: close() only forgets it.
    void useDescriptor(int fd);
    // Closes the device; open() may be called again.
    void close();
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Writes all of `bytes`, waiting at most `timeoutMs` for the line to
    // take them; false when it did not in time or the device failed.
    bool write(const std::string &bytes, int timeoutMs = 2000);
    // Waits at most `timeoutMs` until the line has sent what was written
    // (a pty has nothing to send and returns at once).
    bool drain(int timeoutMs);
    // Reads what arrives: waits up to `firstByteMs` for the first byte,
    // then until `quietMs` pass without a byte, `maxMs` at most in all.
    std::string read(int firstByteMs, int quietMs, int maxMs);
    // Reads until `complete` holds for what has arrived: waits up to
    // `firstByteMs` for the first byte, then at most `gapMs` between two
    // reads, `maxMs` at most in all. What arrived, complete or not;
    // `completed` tells which.
    std::string readUntil(const std::function<bool(const std::string &)> &complete, int firstByteMs, int gapMs,
                          int maxMs, bool *completed);
    // What has arrived already, without waiting.
    std::string readAvailable();
    // Sends the window of `commands` and reads its reply; a window that
    // expects a reply waits `timing.firstByteMs` for it, one that does not
    // listens for `timing.silentCommandMs`.
    std::string exchange(const std::vector<std::string> &commands, bool expectReply, const Timing &timing);

private:
    int m_fd = -1;
    bool m_ownsFd = true;
};

} // namespace z540ctl
