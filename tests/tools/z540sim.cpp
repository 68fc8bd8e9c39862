// The simulated board by hand: the daemon on its virtual board with the
// test streams flowing, and z540-console on its command line, with the
// debug port and the display shown apart. Ends on Ctrl-D or Ctrl-C and
// leaves nothing behind: daemon, senders, namespaces and FIFO go with it.

#include "simboard.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const usage =
    "usage: z540sim [--help]\n"
    "Starts the daemon on a simulated board with test streams flowing and runs\n"
    "z540-console on its command line. Needs root (network namespaces). Ctrl-D or\n"
    "Ctrl-C ends it, with the daemon, the senders, the namespaces and the FIFO.\n"
    "A second one started meanwhile runs a board of its own beside the first.\n";

volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

pid_t startConsole(SimBoard &sim)
{
    const std::string debug = "debug=" + sim.debugDevice();
    const std::string display = "display=" + sim.displayDevice();
    const std::string plot = sim.board().workDir() + "/iat.png";
    const pid_t pid = fork();
    if (pid == 0) {
        execl(Z540_CONSOLE, Z540_CONSOLE, "--side", debug.c_str(), "--side", display.c_str(), "--plot", plot.c_str(),
              sim.commandDevice().c_str(), static_cast<char *>(nullptr));
        std::perror(Z540_CONSOLE);
        _exit(127);
    }
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc != 1) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "z540sim: %s\n", VirtualBoard::noNetworkReason());
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    try {
        std::printf("starting the simulated board (the first run encodes the test stream)\n");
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
        std::printf("the board's stream is UDP 239.0.0.1:1234 from the start: try scancur;streaminfo? or getiat?\n"
                    "the command line is %s; getiat? plots to %s/iat.png; Ctrl-D or Ctrl-C ends\n",
                    sim.commandDevice().c_str(), board.workDir().c_str());
        std::fflush(stdout);

        const pid_t console = startConsole(sim);
        int status = 0;
        bool consoleEnded = false;
        while (!stopRequested && !consoleEnded) {
            consoleEnded = waitpid(console, &status, WNOHANG) == console;
            sim.updateSides();
            if (!board.running()) {
                std::printf("\nthe daemon has ended; see %s/stderr.log\n", board.workDir().c_str());
                break;
            }
            usleep(200000);
        }
        if (!consoleEnded) {
            kill(console, SIGTERM);
            waitpid(console, &status, 0);
        }
        std::printf("ending the simulated board\n");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "z540sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
