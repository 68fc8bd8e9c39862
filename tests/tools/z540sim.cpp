// The simulated board by hand: the daemon on its virtual board with the
// test streams flowing, and z540-console on its command line, with the
// debug port and the display shown apart; or, with --no-console, the
// board alone, its command line left to the integrator's own controller.
// Ends with the console, or on Ctrl-C or SIGTERM, and leaves nothing
// behind: daemon, senders, namespaces and FIFO go with it.

#include "simboard.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const usage =
    "usage: z540sim [--help] [--no-console | -- CONSOLE-OPTIONS...]\n"
    "Starts the daemon on a simulated board with test streams flowing and runs\n"
    "z540-console on its command line; what follows \"--\" goes to z540-console\n"
    "(--script FILE, for instance), and z540sim exits with the console's status.\n"
    "--no-console runs the board alone and prints its command line's device for a\n"
    "controller of your own. Needs root (network namespaces). Ctrl-D (in the\n"
    "console) or Ctrl-C ends it, with the daemon, the senders, the namespaces and\n"
    "the FIFO. A second one started meanwhile runs a board of its own.\n";

constexpr const char *noConsoleOption = "--no-console";
constexpr const char *consoleOptionsMark = "--";

volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

pid_t startConsole(SimBoard &sim, const std::vector<std::string> &consoleOptions)
{
    const std::string debug = "debug=" + sim.debugDevice();
    const std::string display = "display=" + sim.displayDevice();
    const std::string plot = sim.board().workDir() + "/iat.png";
    std::vector<std::string> words{Z540_CONSOLE, "--side", debug, "--side", display, "--plot", plot};
    words.insert(words.end(), consoleOptions.begin(), consoleOptions.end());
    words.push_back(sim.commandDevice());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(Z540_CONSOLE, argv.data());
        std::perror(Z540_CONSOLE);
        _exit(127);
    }
    return pid;
}

// The console's exit status as z540sim's own.
int exitStatusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    return 128 + (WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    const bool withConsole = !(argc == 2 && std::strcmp(argv[1], noConsoleOption) == 0);
    const bool passesOptions = argc >= 2 && std::strcmp(argv[1], consoleOptionsMark) == 0;
    if (argc != 1 && withConsole && !passesOptions) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::vector<std::string> consoleOptions(argv + (passesOptions ? 2 : argc), argv + argc);
    if (geteuid() != 0) {
        std::fprintf(stderr, "z540sim: %s\n", VirtualBoard::noNetworkReason());
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    int status = 0;
    try {
        std::printf("starting the simulated board\n");
        // The stream is encoded once per build folder and kept.
        if (!FfmpegStreams().has(SimBoard::mainStream()))
            std::printf("encoding the test stream with ffmpeg first (once: it is kept in %s)\n",
                        FfmpegStreams::defaultCacheDir().c_str());
        std::fflush(stdout);
        SimBoard sim(Z540_FIXTURES_DIR);
        VirtualBoard &board = sim.board();
        for (const VirtualBoard::BoardInUse &other : board.boardsInUse())
            std::printf("another simulated board is running: pid %d, board %s; this one is a board of its own\n",
                        static_cast<int>(other.pid), other.dir.c_str());
        std::printf("board root %s (the daemon's %s), daemon logs in %s\n", board.root().c_str(),
                    VirtualBoard::daemonPath("").c_str(), board.workDir().c_str());
        std::printf("the daemon greeted: %s", sim.greeting().c_str());
        std::printf("%s", sim.describe().c_str());
        std::printf("%s", SimBoard::firstStepsText().c_str());
        if (withConsole)
            std::printf("the command line is %s; getiat? plots to %s/iat.png; Ctrl-D or Ctrl-C ends\n",
                        sim.commandDevice().c_str(), board.workDir().c_str());
        else
            std::printf("the debug port is %s, the display's line %s\n"
                        "no console: the command line is yours, Ctrl-C or SIGTERM ends\n"
                        "command line: %s\n",
                        sim.debugDevice().c_str(), sim.displayDevice().c_str(), sim.commandDevice().c_str());
        std::fflush(stdout);

        const pid_t console = withConsole ? startConsole(sim, consoleOptions) : -1;
        bool consoleEnded = !withConsole;
        int consoleStatus = 0;
        while (!stopRequested && (!withConsole || !consoleEnded)) {
            if (withConsole)
                consoleEnded = waitpid(console, &consoleStatus, WNOHANG) == console;
            sim.updateSides();
            if (!board.running()) {
                std::printf("\nthe daemon has ended; see %s/stderr.log\n", board.workDir().c_str());
                status = 1;
                break;
            }
            usleep(200000);
        }
        if (!consoleEnded) {
            kill(console, SIGTERM);
            waitpid(console, &consoleStatus, 0);
        }
        if (withConsole && status == 0)
            status = exitStatusOf(consoleStatus);
        std::printf("ending the simulated board\n");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "z540sim: %s\n", error.what());
        return 1;
    }
    return status;
}
