#include "stopsignal.h"

#include "loopwake.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <initializer_list>

namespace {

std::atomic<bool> stopAsked{false};
std::atomic<bool> stopTaken{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// How often a pause looks at the stop request.
constexpr int pauseSliceMs = 20;

void noteStop(int)
{
    stopAsked.store(true, std::memory_order_relaxed);
    wakeLoop();
}

void doNothing(int) {}

void handle(int signalNumber, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

} // namespace

void installStopSignals()
{
    openLoopWake();
    // The signals whose default action would end the daemon on the spot,
    // leaving behind what it started, end it as SIGTERM does.
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        handle(signalNumber, noteStop);
    handle(SIGPIPE, doNothing);
}

bool stopRequested()
{
    return !stopTaken.load(std::memory_order_relaxed) && stopAsked.load(std::memory_order_relaxed);
}

void markStopTaken()
{
    stopTaken.store(true, std::memory_order_relaxed);
}

bool pauseUnlessStopping(int ms)
{
    for (int left = ms; left > 0; left -= pauseSliceMs) {
        if (stopRequested())
            return false;
        const int slice = left < pauseSliceMs ? left : pauseSliceMs;
        struct timespec pause {slice / 1000, (slice % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return !stopRequested();
}
