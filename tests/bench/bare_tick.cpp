// The reference for the daemon's idle cost and start-up: a Qt event loop
// that does nothing but restart a 5 ms single-shot timer, as the command
// loop does between commands. Prints "ready" once its loop runs, and at
// the end the CPU time it used from then on.
//   bare_tick SECONDS   runs the loop that long, then exits

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 1;
    QTimer tick;
    tick.setSingleShot(true);
    QObject::connect(&tick, &QTimer::timeout, [&tick] { tick.start(5); });
    tick.start(5);
    double readyCpu = 0;
    QTimer::singleShot(0, [&readyCpu] {
        std::printf("ready\n");
        std::fflush(stdout);
        readyCpu = cpuSeconds();
    });
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    const int status = app.exec();
    if (seconds > 0)
        std::printf("bare 5 ms loop over %d s: %.2f %% of one core\n", seconds,
                    100.0 * (cpuSeconds() - readyCpu) / seconds);
    return status;
}
