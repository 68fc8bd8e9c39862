#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The simulated board the end-to-end tests run the real daemon on: a
// board root rebuilt for each case, a pty standing for each serial line,
// the stand-in tools first on PATH, and the daemon started and stopped
// around the case.
//
// The board root is the one compiled into the test build; one board
// exists at a time.
class VirtualBoard {
public:
    struct Options {
        // Link <root>/dev/ttymxc1 to the command pty; without it the
        // daemon finds no serial line.
        bool commandSerial = true;
    };

    VirtualBoard();
    explicit VirtualBoard(Options options);
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard &) = delete;
    VirtualBoard &operator=(const VirtualBoard &) = delete;

    // The board root, and a board path under it ("/dev/ttymxc1" ...).
    const std::string &root() const { return m_root; }
    std::string path(const std::string &boardPath) const { return m_root + boardPath; }
    // Scratch directory beside the root: logs of the daemon and stand-ins.
    const std::string &workDir() const { return m_work; }

    // Starts the daemon; with a command serial line, waits up to
    // `greetingTimeoutMs` for the greeting and for the command loop to
    // answer a "server?", and returns the greeting.
    std::string start(int greetingTimeoutMs = 10000);
    void stop();
    bool running();
    pid_t pid() const { return m_pid; }

    // Links <root>/dev/ttymxc1 to the command pty now.
    void linkCommandSerial();

    // The command line, as the controller sees it.
    void send(const std::string &bytes);
    // Reads until `count` bytes have arrived or `timeoutMs` passed.
    std::string readBytes(size_t count, int timeoutMs);
    // Reads until nothing more arrives for `quietMs` (or `maxMs` passed).
    std::string readUntilQuiet(int quietMs, int maxMs = 10000);
    // Sends `command` and returns the reply, read until quiet.
    std::string ask(const std::string &command, int quietMs = 200);

    // Everything the daemon wrote to the debug serial port so far, read
    // until the port has been quiet for `quietMs`.
    std::string debugSerial(int quietMs = 100);
    // The daemon's standard error (the Qt debug stream) and output.
    std::string daemonStderr() const;
    std::string daemonStdout() const;

    // The calls a stand-in tool recorded, each as its argument list.
    std::vector<std::vector<std::string>> standinCalls(const std::string &tool) const;

private:
    void buildRoot();
    static void openPty(int *master, int *slave, std::string *slaveName);

    Options m_options;
    std::string m_root;
    std::string m_work;
    pid_t m_pid = -1;
    int m_commandMaster = -1;
    int m_commandSlave = -1;
    std::string m_commandSlaveName;
    int m_debugMaster = -1;
    int m_debugSlave = -1;
    std::string m_debugReceived;
};

// Milliseconds on a monotonic clock.
long long monotonicMs();
// Waits up to `timeoutMs` for a file to exist; true when it does.
bool waitForFile(const std::string &path, int timeoutMs);
std::string readFile(const std::string &path);
