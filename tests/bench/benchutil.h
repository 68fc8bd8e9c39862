#pragma once
// Small helpers the benchmarks on the virtual board share.

#include "ffmpegstreams.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// The benchmarks' test stream, 4 s of it, made once per build; empty, with
// the reason on standard error, where ffmpeg cannot make it.
inline std::string testStream()
{
    const std::string reason = FfmpegStreams::unavailableReason();
    if (!reason.empty()) {
        std::fprintf(stderr, "%s\n", reason.c_str());
        return {};
    }
    FfmpegStreams::Description description;
    description.seconds = 4;
    return FfmpegStreams().stream(description);
}

inline double millisNow()
{
    using namespace std::chrono;
    return duration_cast<duration<double, std::milli>>(steady_clock::now().time_since_epoch()).count();
}

// User plus system CPU time of a process, in clock ticks.
inline long long cpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15)
            return utime + std::stoll(field);
    }
    return 0;
}

// Summed over every thread of a process: the CPU time in ns (the first
// field of schedstat, to the nanosecond where the clock ticks of stat give
// 10 ms), and the context switches, voluntary and not (a thread that
// sleeps and is woken counts one each time).
struct ThreadTotals {
    long long cpuNs = 0;
    long long contextSwitches = 0;
};

inline ThreadTotals threadTotals(pid_t pid)
{
    ThreadTotals totals;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long ns = 0;
        if (schedstat >> ns)
            totals.cpuNs += ns;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                totals.contextSwitches += std::stoll(line.substr(line.find(':') + 1));
    }
    return totals;
}

// A field of /proc/PID/io ("rchar", "wchar", ...); -1 when not found.
inline long long ioCounter(pid_t pid, const std::string &name)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == name + ":")
            return value;
    return -1;
}

// Resident memory of a process in MiB (VmRSS).
inline double residentMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

struct Spread {
    double median;
    double p99;
    double max;
};

inline Spread spreadOf(std::vector<double> values)
{
    if (values.empty())
        return {-1, -1, -1};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[values.size() * 99 / 100], values.back()};
}

} // namespace bench
