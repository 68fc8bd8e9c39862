#pragma once

#include "testsinkrecord.h"

#include "client/serialline.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// The simulated board the end-to-end tests run the real daemon on: a
// board root rebuilt for each case, a pty standing for each serial line,
// the stand-in tools first on PATH, and the daemon started and stopped
// around the case.
//
// The daemon sees its board at the root compiled into the test build. As
// root each board has a directory of its own, bound over that path in the
// daemon's private mount namespace, so that boards run side by side; the
// directory is named after the test (or the program) that made it and
// kept until the same test runs again. Without root every board is the
// compiled-in root itself, and only one exists at a time.
class VirtualBoard {
public:
    struct Options {
        // Link <root>/dev/ttymxc1 to the command pty; without it the
        // daemon finds no serial line.
        bool commandSerial = true;
        // Run the daemon in a network namespace of its own, with a veth
        // named eth0 whose peer sits in a second namespace that plays the
        // network. Needs root; without it the daemon shares the host's network.
        bool network = true;
        // A directory of further stand-ins put before the usual ones on
        // PATH, for a case that needs a tool to misbehave.
        std::string extraToolsDir;
        // The PATH after the stand-ins; empty for the test's own PATH.
        std::string hostPath;
        // A library loaded into the daemon alone (LD_PRELOAD). The
        // daemon's home directory is the work directory.
        std::string preload;
        // The daemon's ALSA configuration (its ~/.asoundrc); empty for
        // ALSA's null device.
        std::string asoundrc;
    };

    // The board's side of the test network.
    static constexpr const char *peerAddress = "10.254.40.1";
    static constexpr const char *dhcpLease = "10.254.40.50/24";

    VirtualBoard();
    explicit VirtualBoard(Options options);
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard &) = delete;
    VirtualBoard &operator=(const VirtualBoard &) = delete;

    // A board of the same name that was in use when this one was made, so
    // that this one took a directory of its own: the directory and the
    // pid of the process that holds it (0 when not known yet).
    struct BoardInUse {
        std::string dir;
        pid_t pid = 0;
    };
    const std::vector<BoardInUse> &boardsInUse() const { return m_boardsInUse; }

    // The board root, and a board path under it ("/dev/ttymxc1" ...), as
    // the test reaches them.
    const std::string &root() const { return m_root; }
    std::string path(const std::string &boardPath) const { return m_root + boardPath; }
    // A board path as the daemon and the tools it starts see it.
    static std::string daemonPath(const std::string &boardPath);
    // Makes this process see the board as the daemon does (its root at the
    // compiled-in path), for a test that runs the daemon's code itself.
    // Call it before the process starts a thread.
    void showRootToThisProcess() const;
    // The GStreamer registry file that every board's daemon uses.
    static std::string pluginRegistry();
    // Puts a file on the board, its directories made as needed.
    void writeBoardFile(const std::string &boardPath, const std::vector<uint8_t> &bytes) const;
    // A FIFO on the board, standing for a character device.
    void makeFifo(const std::string &boardPath) const;

    // The stand-ins' directories.
    static std::string standinsDir(const std::string &name = "standins");
    // Scratch directory beside the root: logs of the daemon and stand-ins.
    const std::string &workDir() const { return m_work; }

    // The daemon (like what startInPeer starts) is killed when the thread
    // that started it ends: start a board on the thread that outlives it.
    // It holds the board's two ptys while it runs.
    //
    // Starts the daemon (the test build's, or the program the environment
    // variable Z540_DAEMON names); with a command serial line, waits up to
    // `greetingTimeoutMs` for the greeting and for the command loop to
    // answer a "server?", and returns the greeting.
    std::string start(int greetingTimeoutMs = 10000);
    // How long start() waits from the greeting for an answer, given
    // `greetingTimeoutMs`: longer while the plugin registry is being made.
    static int answerBoundMs(int greetingTimeoutMs);
    // Sends `question` as a controller does after a greeting: again every
    // second until an answer ending in "\n" comes, `timeoutMs` at most.
    // Returns what came up to that line end (what came, when none did);
    // the answers to the questions asked again are read and dropped.
    std::string askUntilAnswered(const std::string &question, int timeoutMs);
    // The daemon has opened the command line itself (beside the end of
    // it that it inherits).
    bool daemonOpenedCommandLine() const;
    // How long the last start() took from the daemon's launch to the last
    // byte of its greeting, and to the answer to its second "server?" (the
    // command loop runs, its first pass over), in ms; -1 before they came.
    long long greetingMs() const { return m_greetingMs; }
    long long answeringMs() const { return m_answeringMs; }
    // Starts the daemon and returns at once.
    void launch();
    void stop();
    bool running();
    pid_t pid() const { return m_pid; }
    // How the daemon ended (waitpid's status), once running() saw it end.
    int waitStatus() const { return m_exitStatus; }

    // Links <root>/dev/ttymxc1 to the command pty now.
    void linkCommandSerial();
    // Stops the command line taking bytes from the daemon (its output is
    // held, as a UART whose far end stops reading) or lets it go on.
    void holdCommandLine(bool held);
    // The command device vanishes: the pty is closed (the daemon's end
    // hangs up) and its link removed. With `comeBack`, a new pty is linked
    // in its place.
    void replaceCommandSerial(bool comeBack);

    // The board has its own network namespaces (see Options::network).
    bool hasNetwork() const { return !m_boardNetns.empty(); }
    static const char *noNetworkReason() { return "network namespaces need root"; }
    // Pulls the cable out (the peer's end goes down) and puts it back.
    void unplug();
    void plug();
    // Pulls the cable and puts it back as soon as the board's port has
    // lost its carrier (at most 5 s later): a few milliseconds out.
    void unplugAndPlug();
    // Runs a shell command in the board's or the network's namespace and
    // returns its standard output.
    std::string inBoard(const std::string &command) const;
    std::string inPeer(const std::string &command) const;
    // Starts `program` with `arguments` in the network's namespace, in the
    // background; it is ended with the board.
    void startInPeer(const std::string &program, const std::vector<std::string> &arguments);
    // The processes running in the board's namespace named `name`.
    int processesNamed(const std::string &name) const;
    // The processes that carry this board's stand-ins' log in their
    // environment: the daemon, whatever it started and what those started
    // in turn, in whatever session or process group they went to (unless
    // they dropped their environment).
    std::vector<pid_t> processesOfThisBoard() const;
    // Those processes as "pid name (state)", for a test's message.
    std::string describeProcessesOfThisBoard() const;

    // Runs the daemon once more, with `arguments`, beside the one that
    // runs: in its namespaces and with its environment but for the
    // stand-ins' log, a file of its own. It has `timeoutMs` to end by
    // itself; then it is killed, with whatever it started in its session.
    struct SecondRun {
        bool ended = false; // by itself, within the time
        int waitStatus = 0; // waitpid's, when it ended by itself
        std::string standardOutput;
        std::string standardError;
        std::string standinLog; // what the stand-ins recorded of its calls
    };
    SecondRun runSecondDaemon(const std::vector<std::string> &arguments, int timeoutMs = 15000);

    // The controller's end of the command pty, for a relay to another
    // line; a test that relays it reads no replies with the calls below.
    int commandMasterFd() const { return m_commandMaster; }
    // The command line, as the controller sees it.
    void send(const std::string &bytes);
    // Reads until `count` bytes have arrived or `timeoutMs` passed.
    std::string readBytes(size_t count, int timeoutMs);
    // Reads until nothing more arrives for `quietMs` (or `maxMs` passed).
    std::string readUntilQuiet(int quietMs, int maxMs = 10000);
    // Sends `command` and returns the reply: waits up to `firstByteMs` for
    // it to begin (the loop may be busy), then reads until quiet.
    std::string ask(const std::string &command, int quietMs = 200, int firstByteMs = 8000);
    // Sends `command` for which no reply is expected and returns whatever
    // arrives within `forMs` all the same.
    std::string silence(const std::string &command, int forMs = 300);

    // Everything the daemon wrote to the debug serial port so far, read
    // until the port has been quiet for `quietMs`.
    std::string debugSerial(int quietMs = 100);
    // What the display (the test sink "kmssink") was shown since its last start.
    SinkRecord display() const;
    // The daemon's standard error (the Qt debug stream) and output.
    std::string daemonStderr() const;
    std::string daemonStdout() const;

    // The calls a stand-in tool recorded, each as its argument list.
    std::vector<std::vector<std::string>> standinCalls(const std::string &tool) const;

    // What went wrong when daemons were stopped since the last call: the
    // sanitizer reports they had written to their standard error (a
    // LeakSanitizer report comes at the daemon's exit), and a daemon that
    // did not end with exit status 0 within `stopLimitMs` of SIGTERM. A
    // report goes only to the daemon's log, never into a test's result,
    // unless the test looks here.
    static std::vector<std::string> takeStopReports();
    // The daemon ends within 2 s of SIGTERM; a sanitizer build's leak check
    // at the exit takes seconds more on a busy machine.
    static constexpr int stopLimitMs = 20000;

private:
    // The board is a directory of its own, not the compiled-in root.
    bool hasOwnRoot() const;
    void buildRoot();
    void buildNetwork();
    void removeNetwork();
    static void openPty(int *master, int *slave, std::string *slaveName);

    Options m_options;
    int m_nameLock = -1; // held while the board's directory is in use
    std::vector<BoardInUse> m_boardsInUse;
    std::string m_root;
    std::string m_work;
    pid_t m_pid = -1;   // the daemon, until it has been waited for
    int m_exitStatus = 0; // the daemon's wait status, once it has been waited for
    long long m_greetingMs = -1;
    long long m_answeringMs = -1;
    pid_t m_session = -1; // its session, until stop() ended it and searched its log
    int m_commandMaster = -1;
    // The controller's side of the command line, on m_commandMaster.
    z540ctl::SerialLine m_commandLine;
    int m_commandSlave = -1;
    std::string m_commandSlaveName;
    int m_debugMaster = -1;
    int m_debugSlave = -1;
    std::string m_debugReceived;
    std::vector<pid_t> m_peerProcesses;
    std::string m_boardNetns;
    std::string m_peerNetns;
};

// The sanitizer reports (ThreadSanitizer, AddressSanitizer,
// LeakSanitizer, UndefinedBehaviorSanitizer) in a process's standard
// error, each from the line that opens it to its "SUMMARY:" line.
std::vector<std::string> sanitizerReportsIn(const std::string &log);

// Milliseconds on a monotonic clock.
long long monotonicMs();

// Polls `condition` every 20 ms until it holds or `timeoutMs` passed;
// whether it held.
template <typename Condition>
bool eventually(Condition condition, int timeoutMs = 10000)
{
    const long long deadline = monotonicMs() + timeoutMs;
    while (!condition()) {
        if (monotonicMs() > deadline)
            return false;
        usleep(20000);
    }
    return true;
}

// Asks until the reply is not empty (a table the scan has not reached yet
// gives silence), for up to `timeoutMs`; the last reply.
std::string askUntilAnswered(VirtualBoard &board, const std::string &command, int timeoutMs = 10000);
// Waits up to `timeoutMs` for a file to exist; true when it does.
bool waitForFile(const std::string &path, int timeoutMs);
std::string readFile(const std::string &path);
// The lines of `text`, without their "\n"; a last line without one counts.
std::vector<std::string> linesOf(const std::string &text);

// How often `piece` occurs in `text`, overlapping occurrences included.
size_t occurrences(const std::string &text, const std::string &piece);
