// The link monitor's reaction to the cable on the virtual board's veth:
// the time from the end of the command that pulls the cable (or plugs it
// back; the kernel has taken the change when it ends) to the first call
// of smcroute the monitor makes for it ("-k", the routing stopped; "-d",
// started again), over N pulls and N plugs. smcroute is a stand-in that
// notes the time of each call before it runs the real tool; the figures
// include the start of the stand-in (a bash), a millisecond or more.
// Needs root (network namespaces). Goal: within 20 ms. Z540_DAEMON runs
// another build of the daemon.
//
//   link_reaction [N]

#include "benchutil.h"
#include "virtualboard.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double epochSecondsNow()
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// The time of the first call of smcroute with `argument` first noted after
// `since` (seconds since the epoch); 0 when there is none yet.
double firstCallAfter(const std::string &log, const std::string &argument, double since)
{
    std::ifstream times(log);
    std::string line;
    while (std::getline(times, line)) {
        std::istringstream fields(line);
        std::string when, first;
        fields >> when >> first;
        for (char &c : when)
            if (c == ',')
                c = '.';
        const double at = std::atof(when.c_str());
        if (first == argument && at > since)
            return at;
    }
    return 0;
}

// Times one cable change: `change` is run, then the call of smcroute with
// `argument` awaited; the reaction in ms, or -1 when it did not come.
template <typename Change>
double reaction(const std::string &log, const std::string &argument, Change change)
{
    const double before = epochSecondsNow();
    change();
    const double start = epochSecondsNow();
    double called = 0;
    if (!eventually([&] { return (called = firstCallAfter(log, argument, before)) != 0; }, 10000))
        return -1;
    // A monitor quicker than the end of the command has reacted at once.
    if (called < start)
        return 0;
    return (called - start) * 1000.0;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-smcroute-timed");
    VirtualBoard board(options);
    if (!board.hasNetwork()) {
        std::fprintf(stderr, "%s\n", VirtualBoard::noNetworkReason());
        return 1;
    }
    if (board.start() != "HELLO !\r\n") {
        std::fprintf(stderr, "no greeting from the daemon\n");
        return 1;
    }
    const std::string log = board.workDir() + "/smcroute-times.log";
    // Each change waits for the monitor's steps of the one before: the
    // routing stopped, or started again with the group joined.
    auto stepsDone = [&](const char *line, size_t count) {
        return eventually([&] { return occurrences(board.debugSerial(), line) >= count; }, 30000);
    };
    const char *joinLine = "smcroute -j eth0 239.0.0.1";
    if (!stepsDone(joinLine, 1)) {
        std::fprintf(stderr, "no join at start-up\n");
        return 1;
    }

    std::vector<double> pulls, plugs;
    for (int round = 1; round <= rounds; ++round) {
        const double pulled = reaction(log, "-k", [&] { board.unplug(); });
        if (pulled < 0 || !stepsDone("StopSmcroute()\r\n", round)) {
            std::fprintf(stderr, "the routing was not stopped after pull %d\n", round);
            return 1;
        }
        const double plugged = reaction(log, "-d", [&] { board.plug(); });
        if (plugged < 0 || !stepsDone(joinLine, round + 1)) {
            std::fprintf(stderr, "no join after plug %d\n", round);
            return 1;
        }
        pulls.push_back(pulled);
        plugs.push_back(plugged);
    }
    const bench::Spread pull = bench::spreadOf(pulls), plug = bench::spreadOf(plugs);
    std::printf("link reaction over %d pulls and plugs: pull median %.1f ms, max %.1f ms; "
                "plug median %.1f ms, max %.1f ms\n",
                rounds, pull.median, pull.max, plug.median, plug.max);
    return 0;
}
