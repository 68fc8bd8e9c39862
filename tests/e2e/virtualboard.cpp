#include "virtualboard.h"

#include "privateplugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

#ifndef Z540_BOARD_ROOT
#error "the virtual board needs the board root the daemon was built with"
#endif

namespace {

// The tools that must never reach the host (the host's killall would end
// what other boards run): the daemon does not start unless the stand-in of
// each is first on its PATH.
const char *const guardedTools[] = {"nmcli", "systemctl", "dpkg", "sudo", "reboot", "killall"};

// How long the command pty may take to take what a test sends: the daemon
// reads its line at least every few milliseconds, but a handler may hold
// the loop (an update's bytes wait in the pty meanwhile).
constexpr int sendLimitMs = 60000;

void makeRaw(int fd)
{
    struct termios settings {};
    if (tcgetattr(fd, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(fd, TCSANOW, &settings);
    }
}

// In a daemon's child before its exec: standard output and error into
// `outLog` and `errLog`, standard input from /dev/null.
void takeStandardFiles(const std::string &outLog, const std::string &errLog)
{
    dup2(open(outLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    dup2(open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
}

// Reads what `fd` has within `timeoutMs`; returns false on time-out or hang-up.
bool readSome(int fd, int timeoutMs, std::string *into)
{
    struct pollfd waiting {fd, POLLIN, 0};
    if (poll(&waiting, 1, timeoutMs) <= 0 || !(waiting.revents & POLLIN))
        return false;
    char chunk[4096];
    ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count <= 0)
        return false;
    into->append(chunk, static_cast<size_t>(count));
    return true;
}

// Runs a shell command of the test's own and returns its standard output.
std::string shellOutput(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char chunk[4096];
    size_t count;
    while ((count = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output.append(chunk, count);
    pclose(pipe);
    return output;
}

void mustRun(const std::string &command)
{
    if (system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("the virtual board's network: '" + command + "' failed");
}

void killNamespaceProcesses(const std::string &netns)
{
    for (int round = 0; round < 5; ++round) {
        std::istringstream pids(shellOutput("ip netns pids " + netns + " 2>/dev/null"));
        bool any = false;
        for (pid_t pid; pids >> pid;) {
            kill(pid, SIGKILL);
            any = true;
        }
        if (!any)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Gives the calling process a /run of its own (a tmpfs), so that the
// multicast routing daemon's pid file and control socket there belong to
// this board alone; the names of the network namespaces stay visible
// under /run/netns.
bool privateRun(const std::string &work)
{
    const std::string netnsNames = work + "/netns-names";
    mkdir(netnsNames.c_str(), 0755);
    return mount("/run/netns", netnsNames.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 && mkdir("/run/netns", 0755) == 0 &&
           mount(netnsNames.c_str(), "/run/netns", nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// Gives the calling process a mount namespace of its own in which the
// board's directory `root` is the compiled-in board root, and, with
// `ownRun`, a /run of its own.
bool privateMounts(const std::string &root, const std::string &work, bool ownRun)
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(root.c_str(), Z540_BOARD_ROOT, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           (!ownRun || privateRun(work));
}

// The name of a board's directory: the running test's, or the program's.
std::string boardName()
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : program_invocation_short_name;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    return name;
}

// Claims the directory of a new board beside the compiled-in root: the
// board's name, or that name with a number when a board of this or
// another process holds it (the lock stays in `lock` while the board
// lives, and holds the pid of its process). The boards passed over go
// into `inUse`.
std::string claimBoardDirectory(int *lock, std::vector<VirtualBoard::BoardInUse> *inUse)
{
    const std::string boards = std::string(Z540_BOARD_ROOT) + ".boards";
    fs::create_directories(boards);
    const std::string name = boardName();
    for (int n = 1; n <= 100; ++n) {
        const std::string dir = boards + "/" + name + (n == 1 ? "" : "-" + std::to_string(n));
        const int fd = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd == -1)
            throw std::runtime_error("cannot open " + dir + ".lock: " + std::strerror(errno));
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            const std::string pid = std::to_string(getpid()) + "\n";
            if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
                throw std::runtime_error("cannot write " + dir + ".lock: " + std::strerror(errno));
            *lock = fd;
            return dir;
        }
        char holder[32] = {};
        const ssize_t got = pread(fd, holder, sizeof holder - 1, 0);
        inUse->push_back({dir, got > 0 ? static_cast<pid_t>(std::atoi(holder)) : 0});
        close(fd);
    }
    throw std::runtime_error("a hundred boards named " + name + " are in use");
}

// Namespaces of an earlier run that ended without cleaning up: their
// names carry the pid of the test process that made them.
void removeStaleNamespaces()
{
    std::istringstream names(shellOutput("ip netns list 2>/dev/null"));
    for (std::string line; std::getline(names, line);) {
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind("z540b-", 0) != 0 && name.rfind("z540n-", 0) != 0)
            continue;
        pid_t owner = std::atoi(name.c_str() + 6);
        if (owner > 0 && owner != getpid() && kill(owner, 0) != 0) {
            killNamespaceProcesses(name);
            system(("ip netns del " + name + " 2>/dev/null").c_str());
        }
    }
}

std::string unescapeLogField(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 1 < field.size()) {
            char next = field[++i];
            out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
            out += field[i];
        }
    }
    return out;
}

} // namespace

long long monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string askUntilAnswered(VirtualBoard &board, const std::string &command, int timeoutMs)
{
    std::string reply;
    eventually([&] { return !(reply = board.ask(command, 200, 300)).empty(); }, timeoutMs);
    return reply;
}

bool waitForFile(const std::string &path, int timeoutMs)
{
    long long deadline = monotonicMs() + timeoutMs;
    while (!fs::exists(path)) {
        if (monotonicMs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t occurrences(const std::string &text, const std::string &piece)
{
    size_t found = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++found;
    return found;
}

std::vector<std::string> sanitizerReportsIn(const std::string &log)
{
    static const char *const openings[] = {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:",
                                           "ERROR: LeakSanitizer:", ": runtime error: "};
    std::vector<std::string> reports;
    std::string report;
    bool inReport = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (!inReport)
            inReport = std::any_of(std::begin(openings), std::end(openings),
                                   [&](const char *opening) { return line.find(opening) != std::string::npos; });
        if (!inReport)
            continue;
        report += line + "\n";
        if (line.rfind("SUMMARY:", 0) == 0) {
            reports.push_back(report);
            report.clear();
            inReport = false;
        }
    }
    if (inReport)
        reports.push_back(report); // cut off by the end of the process
    return reports;
}

namespace {

std::vector<std::string> &stoppedDaemonsReports()
{
    static std::vector<std::string> reports;
    return reports;
}

} // namespace

std::vector<std::string> VirtualBoard::takeStopReports()
{
    std::vector<std::string> reports;
    reports.swap(stoppedDaemonsReports());
    return reports;
}

VirtualBoard::VirtualBoard() : VirtualBoard(Options()) {}

VirtualBoard::VirtualBoard(Options options) : m_options(options)
{
    const std::string compiledRoot = Z540_BOARD_ROOT;
    if (compiledRoot.size() < 2 || compiledRoot[0] != '/')
        throw std::runtime_error("the test build needs an absolute BOARD_ROOT, not '" + compiledRoot + "'");
    if (geteuid() == 0) {
        const std::string dir = claimBoardDirectory(&m_nameLock, &m_boardsInUse);
        m_root = dir + "/root";
        m_work = dir + "/work";
        fs::create_directories(compiledRoot); // where the daemon's mount namespace shows m_root
    } else {
        m_root = compiledRoot;
        m_work = compiledRoot + ".work";
    }
    buildRoot();
}

bool VirtualBoard::hasOwnRoot() const
{
    return m_root != Z540_BOARD_ROOT;
}

std::string VirtualBoard::pluginRegistry()
{
    return std::string(Z540_BOARD_ROOT) + ".gst-registry.bin";
}

void VirtualBoard::showRootToThisProcess() const
{
    if (!hasOwnRoot())
        return;
    if (!privateMounts(m_root, m_work, false))
        throw std::runtime_error("cannot bind " + m_root + " over " + Z540_BOARD_ROOT + ": " + std::strerror(errno));
}

std::string VirtualBoard::daemonPath(const std::string &boardPath)
{
    return Z540_BOARD_ROOT + boardPath;
}

VirtualBoard::~VirtualBoard()
{
    stop();
    removeNetwork();
    for (int fd : {m_commandMaster, m_commandSlave, m_debugMaster, m_debugSlave, m_nameLock})
        if (fd != -1)
            close(fd);
}

void VirtualBoard::openPty(int *master, int *slave, std::string *slaveName)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master == -1 || grantpt(*master) != 0 || unlockpt(*master) != 0)
        throw std::runtime_error(std::string("cannot open a pty: ") + std::strerror(errno));
    *slaveName = ptsname(*master);
    // Holding the slave open keeps the master readable while the daemon
    // has its end closed.
    *slave = open(slaveName->c_str(), O_RDWR | O_NOCTTY);
    if (*slave == -1)
        throw std::runtime_error("cannot open " + *slaveName);
    makeRaw(*slave);
    fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
}

void VirtualBoard::buildRoot()
{
    fs::remove_all(m_root);
    fs::remove_all(m_work);
    fs::create_directories(m_root + "/dev");
    fs::create_directories(m_root + "/run");
    fs::create_directories(m_work);

    openPty(&m_commandMaster, &m_commandSlave, &m_commandSlaveName);
    m_commandLine.useDescriptor(m_commandMaster);
    std::string debugSlaveName;
    openPty(&m_debugMaster, &m_debugSlave, &debugSlaveName);
    fs::create_symlink(debugSlaveName, path("/dev/ttymxc0"));
    if (m_options.commandSerial)
        linkCommandSerial();
    if (m_options.network && geteuid() == 0)
        buildNetwork();
}

void VirtualBoard::buildNetwork()
{
    static int boards = 0;
    const std::string id = std::to_string(getpid()) + "-" + std::to_string(++boards);
    removeStaleNamespaces();
    m_boardNetns = "z540b-" + id;
    m_peerNetns = "z540n-" + id;
    const std::string boardEnd = "zb" + std::to_string(getpid() % 100000) + "x" + std::to_string(boards % 100);
    const std::string peerEnd = "zp" + std::to_string(getpid() % 100000) + "x" + std::to_string(boards % 100);
    try {
        mustRun("ip netns add " + m_boardNetns);
        mustRun("ip netns add " + m_peerNetns);
        mustRun("ip link add " + boardEnd + " type veth peer name " + peerEnd);
        mustRun("ip link set " + boardEnd + " netns " + m_boardNetns);
        mustRun("ip link set " + peerEnd + " netns " + m_peerNetns);
        mustRun("ip -n " + m_boardNetns + " link set lo up");
        mustRun("ip -n " + m_boardNetns + " link set " + boardEnd + " name eth0");
        mustRun("ip -n " + m_boardNetns + " link set eth0 up");
        mustRun("ip -n " + m_peerNetns + " link set lo up");
        mustRun("ip -n " + m_peerNetns + " link set " + peerEnd + " name peer0");
        mustRun("ip -n " + m_peerNetns + " addr add " + peerAddress + "/24 dev peer0");
        mustRun("ip -n " + m_peerNetns + " link set peer0 up");
    } catch (...) {
        removeNetwork();
        throw;
    }
}

void VirtualBoard::startInPeer(const std::string &program, const std::vector<std::string> &arguments)
{
    std::vector<std::string> command{"ip", "netns", "exec", m_peerNetns, program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pid_t starter = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Ends with the thread that started it, as the daemon does.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != starter)
            _exit(126);
        std::vector<char *> argv;
        for (std::string &word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        int log = open((m_work + "/peer.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid > 0)
        m_peerProcesses.push_back(pid);
}

void VirtualBoard::removeNetwork()
{
    for (pid_t pid : m_peerProcesses) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    m_peerProcesses.clear();
    for (std::string *netns : {&m_boardNetns, &m_peerNetns}) {
        if (netns->empty())
            continue;
        killNamespaceProcesses(*netns);
        system(("ip netns del " + *netns + " 2>/dev/null").c_str());
        netns->clear();
    }
}

void VirtualBoard::unplug()
{
    mustRun("ip -n " + m_peerNetns + " link set peer0 down");
}

void VirtualBoard::plug()
{
    mustRun("ip -n " + m_peerNetns + " link set peer0 up");
}

void VirtualBoard::unplugAndPlug()
{
    // The port's flags say NO-CARRIER once the kernel has taken the pull
    // in (and told whoever listens for link changes).
    mustRun("ip -n " + m_peerNetns + " link set peer0 down; timeout 5 sh -c 'until ip -n " + m_boardNetns +
            " -o link show eth0 | grep -q NO-CARRIER; do :; done'; status=$?; ip -n " + m_peerNetns +
            " link set peer0 up && exit $status");
}

std::string VirtualBoard::inBoard(const std::string &command) const
{
    return shellOutput("ip netns exec " + m_boardNetns + " sh -c '" + command + "' 2>&1");
}

std::string VirtualBoard::inPeer(const std::string &command) const
{
    return shellOutput("ip netns exec " + m_peerNetns + " sh -c '" + command + "' 2>&1");
}

int VirtualBoard::processesNamed(const std::string &name) const
{
    int count = 0;
    std::istringstream pids(shellOutput("ip netns pids " + m_boardNetns + " 2>/dev/null"));
    for (std::string pid; pids >> pid;) {
        std::string comm = readFile("/proc/" + pid + "/comm");
        if (comm == name + "\n")
            ++count;
    }
    return count;
}

void VirtualBoard::writeBoardFile(const std::string &boardPath, const std::vector<uint8_t> &bytes) const
{
    fs::create_directories(fs::path(path(boardPath)).parent_path());
    std::ofstream out(path(boardPath), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void VirtualBoard::makeFifo(const std::string &boardPath) const
{
    fs::create_directories(fs::path(path(boardPath)).parent_path());
    if (mkfifo(path(boardPath).c_str(), 0600) != 0)
        throw std::runtime_error("cannot make the FIFO " + path(boardPath));
}

std::string VirtualBoard::standinsDir(const std::string &name)
{
    return std::string(Z540_E2E_DIR) + "/" + name;
}

void VirtualBoard::linkCommandSerial()
{
    fs::create_symlink(m_commandSlaveName, path("/dev/ttymxc1"));
}

void VirtualBoard::holdCommandLine(bool held)
{
    if (tcflow(m_commandSlave, held ? TCOOFF : TCOON) != 0)
        throw std::runtime_error(std::string("tcflow on the command pty: ") + std::strerror(errno));
}

void VirtualBoard::replaceCommandSerial(bool comeBack)
{
    m_commandLine.close();
    close(m_commandMaster);
    close(m_commandSlave);
    m_commandMaster = m_commandSlave = -1;
    fs::remove(path("/dev/ttymxc1"));
    if (!comeBack)
        return;
    openPty(&m_commandMaster, &m_commandSlave, &m_commandSlaveName);
    m_commandLine.useDescriptor(m_commandMaster);
    linkCommandSerial();
}

int VirtualBoard::answerBoundMs(int greetingTimeoutMs)
{
    // While the tests' plugin registry is not there yet, the daemon scans
    // every plugin into it during its start-up, inside its own process:
    // seconds natively, tens of seconds in a sanitizer build on a loaded
    // machine. That first start may take longer to answer.
    constexpr int registryScanStartMs = 90000;
    return fs::exists(pluginRegistry()) ? greetingTimeoutMs : std::max(greetingTimeoutMs, registryScanStartMs);
}

std::string VirtualBoard::start(int greetingTimeoutMs)
{
    const int readinessMs = answerBoundMs(greetingTimeoutMs);
    const long long launching = monotonicMs();
    m_greetingMs = -1;
    m_answeringMs = -1;
    launch();
    if (!m_options.commandSerial)
        return std::string();
    std::string greeting = readBytes(9, greetingTimeoutMs);
    if (!greeting.empty())
        m_greetingMs = monotonicMs() - launching;
    // The greeting comes before the rest of the start-up. A reply to
    // "server?" shows that the command loop runs; a second one that the
    // first pass, link monitor included, is over, so that what a test
    // sends next arrives in a read of its own.
    // A daemon that does not answer fails the start here: a late reply
    // must not land in the test's first question.
    const long long deadline = monotonicMs() + readinessMs;
    for (int probe = 0; probe < 2; ++probe) {
        const std::string reply = askUntilAnswered("server?\n", static_cast<int>(std::max(0LL, deadline - monotonicMs())));
        if (reply.find('\n') == std::string::npos)
            throw std::runtime_error("the daemon did not answer readiness probe " + std::to_string(probe + 1) +
                                     " (\"server?\") within " + std::to_string(readinessMs) +
                                     " ms; it sent \"" + reply + "\"");
    }
    m_answeringMs = monotonicMs() - launching;
    // Whatever else is pending belongs to the start-up, not to the test.
    readUntilQuiet(50, 1000);
    return greeting;
}

std::string VirtualBoard::askUntilAnswered(const std::string &question, int timeoutMs)
{
    // Questions queued while the loop is held are read in one window and
    // answered once; one asked again while the answer is on its way is
    // answered too.
    constexpr int askAgainMs = 1000;
    const long long deadline = monotonicMs() + timeoutMs;
    std::string reply;
    int asked = 0;
    while (reply.find('\n') == std::string::npos && monotonicMs() < deadline) {
        send(question);
        ++asked;
        const long long again = std::min(deadline, monotonicMs() + askAgainMs);
        while (reply.find('\n') == std::string::npos && monotonicMs() < again)
            reply += readBytes(1, static_cast<int>(again - monotonicMs()));
    }
    const size_t end = reply.find('\n');
    if (end == std::string::npos)
        return reply;
    // The answers to the questions asked again.
    if (asked > 1)
        readUntilQuiet(300, 5000);
    return reply.substr(0, end + 1);
}

bool VirtualBoard::daemonOpenedCommandLine() const
{
    // It inherits one descriptor of the pty's slave; its own open is a second.
    int descriptors = 0;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd", error)) {
        std::error_code unreadable;
        descriptors += fs::read_symlink(entry.path(), unreadable).string() == m_commandSlaveName;
    }
    return descriptors >= 2;
}

void VirtualBoard::launch()
{
    // A daemon of an earlier start, which may have ended by itself: what
    // it left goes, and its log is searched before the new one replaces it.
    stop();

    // The board's own elements and the test display, in a registry of the
    // tests' own.
    const std::string registryFile = pluginRegistry();
    const std::string standins = standinsDir();
    for (const char *tool : guardedTools) {
        std::string standin = standins + "/" + tool;
        if (access(standin.c_str(), X_OK) != 0)
            throw std::runtime_error("refusing to start the daemon: no stand-in " + standin);
    }
    const char *testPath = getenv("PATH");
    std::string hostPath = m_options.hostPath;
    if (hostPath.empty())
        hostPath = testPath ? testPath : "/usr/bin:/bin";
    std::string childPath = standins + ":" + hostPath;
    if (!m_options.extraToolsDir.empty())
        childPath = m_options.extraToolsDir + ":" + childPath;
    int netnsFd = -1;
    if (hasNetwork()) {
        netnsFd = open(("/run/netns/" + m_boardNetns).c_str(), O_RDONLY | O_CLOEXEC);
        if (netnsFd == -1)
            throw std::runtime_error("cannot open the board's network namespace " + m_boardNetns);
    }
    // The daemon built with the tests, or the one Z540_DAEMON names (the
    // benchmarks run an earlier build beside it).
    const char *namedDaemon = getenv("Z540_DAEMON");
    const std::string daemon = namedDaemon && *namedDaemon ? namedDaemon : Z540_DAEMON;
    const std::string standinLog = m_work + "/standins.log";
    const std::string outLog = m_work + "/stdout.log";
    const std::string errLog = m_work + "/stderr.log";

    // The display is the test sink "kmssink": the system's KMS sink is
    // kept out of the daemon's plugins. Sound goes to ALSA's null device.
    const std::string systemPlugins = makePrivatePluginDir(std::string(Z540_BOARD_ROOT) + ".system-plugins");
    {
        std::ofstream asoundrc(m_work + "/.asoundrc");
        asoundrc << (m_options.asoundrc.empty() ? "pcm.!default { type null }\nctl.!default { type hw card 0 }\n"
                                                : m_options.asoundrc);
    }

    const pid_t starter = getpid();
    m_pid = fork();
    if (m_pid == -1)
        throw std::runtime_error("fork failed");
    m_session = m_pid;
    if (m_pid == 0) {
        // The daemon dies with the thread that started it: a test process
        // that is killed (its time limit) or crashes takes its board's
        // daemon along, and no daemon goes on opening the board's ptys
        // after their numbers went to another board's lines.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != starter)
            _exit(126);
        // A session of its own (and so a process group of its own): stop()
        // finds what it started by the session, also in the process groups
        // of the shells it runs, and the board's stand-ins find their board.
        setsid();
        setenv("PATH", childPath.c_str(), 1);
        setenv("Z540_STANDIN_LOG", standinLog.c_str(), 1);
        // The board's own elements and the test display, in a registry of
        // the tests' own.
        setenv("GST_REGISTRY", registryFile.c_str(), 1);
        setenv("GST_PLUGIN_SYSTEM_PATH", systemPlugins.c_str(), 1);
        setenv("GST_PLUGIN_PATH", Z540_TEST_SINK_DIR ":" Z540_PLUGIN_DIR, 1);
        setenv("Z540_TEST_SINK_RECORD", (m_work + "/display.record").c_str(), 1);
        setenv("HOME", m_work.c_str(), 1);
        if (!m_options.preload.empty())
            setenv("LD_PRELOAD", m_options.preload.c_str(), 1);
        if (netnsFd != -1 && setns(netnsFd, CLONE_NEWNET) != 0)
            _exit(126);
        if (hasOwnRoot() && !privateMounts(m_root, m_work, netnsFd != -1))
            _exit(126);
        if (netnsFd != -1) {
            setenv("Z540_BOARD_NETNS", m_boardNetns.c_str(), 1);
            setenv("Z540_DHCP_LEASE", dhcpLease, 1);
        }
        takeStandardFiles(outLog, errLog);
        // The daemon holds the board's ptys as long as it lives (they are
        // not close-on-exec): a pty's number is free again only when every
        // descriptor of it is closed, so whatever becomes of the test's
        // ends, the paths under the board root never lead this daemon to
        // another board's line.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != m_commandSlave && fd != m_debugSlave)
                close(fd);
        execl(daemon.c_str(), daemon.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (netnsFd != -1)
        close(netnsFd);
}

bool VirtualBoard::running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_exitStatus = status;
        return false;
    }
    return true;
}

namespace {

// What /proc/PID/stat says of a process that the tests look at.
struct ProcessStat {
    std::string name;
    char state = '?';
    long session = 0;
};

// "pid (name) state ppid pgrp session ...": the name may hold blanks and
// parentheses, so it ends at the last ")".
bool readProcessStat(pid_t pid, ProcessStat *stat)
{
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t nameBegin = text.find('('), nameEnd = text.rfind(')');
    if (nameBegin == std::string::npos || nameEnd == std::string::npos || nameEnd < nameBegin)
        return false;
    std::istringstream fields(text.substr(nameEnd + 1));
    long parent = 0, group = 0;
    if (!(fields >> stat->state >> parent >> group >> stat->session))
        return false;
    stat->name = text.substr(nameBegin + 1, nameEnd - nameBegin - 1);
    return true;
}

// The running processes for which `keep` holds.
std::vector<pid_t> processesWhere(const std::function<bool(pid_t)> &keep)
{
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (!proc)
        return pids;
    while (struct dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 0 && keep(pid))
            pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

// The processes of session `session`, but for `except`.
std::vector<pid_t> sessionProcesses(pid_t session, pid_t except)
{
    return processesWhere([&](pid_t pid) {
        ProcessStat stat;
        return pid != except && readProcessStat(pid, &stat) && stat.session == session;
    });
}

// Kills what is left of session `session` (this process aside), each
// process group in it included, until nothing is left or a second passed.
void killSession(pid_t session)
{
    for (int round = 0; round < 50; ++round) {
        const std::vector<pid_t> left = sessionProcesses(session, getpid());
        if (left.empty())
            return;
        for (pid_t pid : left)
            kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

void VirtualBoard::stop()
{
    if (running()) {
        // The daemon alone, as systemd stops it: it ends what it runs itself.
        kill(m_pid, SIGTERM);
        const long long deadline = monotonicMs() + stopLimitMs;
        while (running() && monotonicMs() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (running()) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            stoppedDaemonsReports().push_back("the daemon did not end within " + std::to_string(stopLimitMs) +
                                              " ms of SIGTERM");
        } else if (!WIFEXITED(m_exitStatus) || WEXITSTATUS(m_exitStatus) != 0) {
            stoppedDaemonsReports().push_back(
                "the daemon did not end cleanly on SIGTERM: " +
                (WIFSIGNALED(m_exitStatus) ? "signal " + std::to_string(WTERMSIG(m_exitStatus))
                                           : "exit status " + std::to_string(WEXITSTATUS(m_exitStatus))));
        }
    }
    if (m_session <= 0)
        return;
    // What the daemon started and left behind, each shell's process group included.
    killSession(m_session);
    m_session = -1;
    for (std::string &report : sanitizerReportsIn(daemonStderr()))
        stoppedDaemonsReports().push_back(std::move(report));
}

namespace {

// The environment of process `pid`, one entry each.
std::vector<std::string> environmentOf(pid_t pid)
{
    std::vector<std::string> entries;
    std::istringstream all(readFile("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string entry; std::getline(all, entry, '\0');)
        entries.push_back(entry);
    return entries;
}

} // namespace

std::vector<pid_t> VirtualBoard::processesOfThisBoard() const
{
    const std::string marker = "Z540_STANDIN_LOG=" + m_work + "/standins.log";
    return processesWhere([&](pid_t pid) {
        const std::vector<std::string> environment = environmentOf(pid);
        return std::find(environment.begin(), environment.end(), marker) != environment.end();
    });
}

std::string VirtualBoard::describeProcessesOfThisBoard() const
{
    std::string described;
    for (pid_t pid : processesOfThisBoard()) {
        ProcessStat stat;
        if (readProcessStat(pid, &stat))
            described += (described.empty() ? "" : ", ") + std::to_string(pid) + " " + stat.name + " (" + stat.state + ")";
    }
    return described;
}

VirtualBoard::SecondRun VirtualBoard::runSecondDaemon(const std::vector<std::string> &arguments, int timeoutMs)
{
    SecondRun run;
    if (!running())
        throw std::runtime_error("no daemon runs on the board to run a second one beside");
    const std::string first = "/proc/" + std::to_string(m_pid);
    char program[4096] = {};
    if (readlink((first + "/exe").c_str(), program, sizeof program - 1) <= 0)
        throw std::runtime_error("cannot tell the running daemon's program");
    const std::string standinLog = m_work + "/second-standins.log";
    const std::string outLog = m_work + "/second-stdout.log";
    const std::string errLog = m_work + "/second-stderr.log";
    std::vector<std::string> environment;
    bool logged = false;
    for (std::string &entry : environmentOf(m_pid)) {
        if (entry.rfind("Z540_STANDIN_LOG=", 0) == 0) {
            entry = "Z540_STANDIN_LOG=" + standinLog;
            logged = true;
        }
        environment.push_back(entry);
    }
    if (!logged)
        throw std::runtime_error("the running daemon has no stand-ins' log");
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // nsenter joins the first daemon's namespaces: a process of its own,
    // with one thread, as joining a mount namespace requires (this test's
    // forked child may not be: ThreadSanitizer starts a thread in it).
    std::vector<std::string> words{"/usr/bin/nsenter", "--net=" + first + "/ns/net", "--mount=" + first + "/ns/mnt",
                                   "--", program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == -1)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid();
        takeStandardFiles(outLog, errLog);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    const long long deadline = monotonicMs() + timeoutMs;
    while (!run.ended && monotonicMs() < deadline) {
        run.ended = waitpid(pid, &run.waitStatus, WNOHANG) == pid;
        if (!run.ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What it left, or all of it when it did not end.
    killSession(pid);
    if (!run.ended)
        waitpid(pid, nullptr, 0);
    run.standardOutput = readFile(outLog);
    run.standardError = readFile(errLog);
    run.standinLog = readFile(standinLog);
    return run;
}

void VirtualBoard::send(const std::string &bytes)
{
    if (!m_commandLine.write(bytes, sendLimitMs))
        throw std::runtime_error("the command pty did not take " + std::to_string(bytes.size()) + " bytes within " +
                                 std::to_string(sendLimitMs) + " ms: " + std::strerror(errno));
}

std::string VirtualBoard::readBytes(size_t count, int timeoutMs)
{
    bool complete = false;
    return m_commandLine.readUntil([count](const std::string &received) { return received.size() >= count; },
                                   timeoutMs, timeoutMs, timeoutMs, &complete);
}

std::string VirtualBoard::readUntilQuiet(int quietMs, int maxMs)
{
    return m_commandLine.read(quietMs, quietMs, maxMs);
}

std::string VirtualBoard::ask(const std::string &command, int quietMs, int firstByteMs)
{
    send(command);
    std::string reply = readBytes(1, firstByteMs);
    return reply.empty() ? reply : reply + readUntilQuiet(quietMs);
}

std::string VirtualBoard::silence(const std::string &command, int forMs)
{
    send(command);
    return readUntilQuiet(forMs);
}

std::string VirtualBoard::debugSerial(int quietMs)
{
    while (readSome(m_debugMaster, quietMs, &m_debugReceived)) {
    }
    return m_debugReceived;
}

SinkRecord VirtualBoard::display() const
{
    return readSinkRecord(m_work + "/display.record");
}

std::string VirtualBoard::daemonStderr() const
{
    return readFile(m_work + "/stderr.log");
}

std::string VirtualBoard::daemonStdout() const
{
    return readFile(m_work + "/stdout.log");
}

std::vector<std::vector<std::string>> VirtualBoard::standinCalls(const std::string &tool) const
{
    std::vector<std::vector<std::string>> calls;
    std::istringstream log(readFile(m_work + "/standins.log"));
    std::string line;
    while (std::getline(log, line)) {
        std::vector<std::string> fields;
        size_t from = 0;
        for (;;) {
            size_t tab = line.find('\t', from);
            fields.push_back(unescapeLogField(line.substr(from, tab == std::string::npos ? tab : tab - from)));
            if (tab == std::string::npos)
                break;
            from = tab + 1;
        }
        if (fields.front() == tool)
            calls.emplace_back(fields.begin() + 1, fields.end());
    }
    return calls;
}
