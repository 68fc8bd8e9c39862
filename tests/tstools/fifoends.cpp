#include "fifoends.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace fifoends {

namespace {

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int remainingMs(long long deadline)
{
    const long long left = deadline - nowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

void ignoreSigpipe()
{
    static const bool ignored = [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        return sigaction(SIGPIPE, &action, nullptr) == 0;
    }();
    (void)ignored;
}

} // namespace

int openWriter(const std::string &path, int timeoutMs)
{
    ignoreSigpipe();
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        // Without a reader, a non-blocking open for writing fails with ENXIO.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd != -1 || errno != ENXIO || remainingMs(deadline) == 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int openReader(const std::string &path)
{
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

bool writeAll(int fd, const uint8_t *bytes, size_t size, int timeoutMs)
{
    ignoreSigpipe();
    const long long deadline = nowMs() + timeoutMs;
    size_t written = 0;
    while (written < size) {
        const ssize_t count = write(fd, bytes + written, size - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
            continue;
        }
        if (count == -1 && errno != EAGAIN && errno != EINTR)
            return false; // EPIPE: the reader went away
        const int left = remainingMs(deadline);
        if (left == 0)
            return false;
        struct pollfd room {fd, POLLOUT, 0};
        poll(&room, 1, left);
    }
    return true;
}

bool writeAll(int fd, const std::vector<uint8_t> &bytes, int timeoutMs)
{
    return writeAll(fd, bytes.data(), bytes.size(), timeoutMs);
}

std::vector<uint8_t> readUpTo(int fd, size_t count, int timeoutMs)
{
    const long long deadline = nowMs() + timeoutMs;
    std::vector<uint8_t> received;
    bool writerSeen = false;
    uint8_t piece[65536];
    while (received.size() < count) {
        const size_t wanted = std::min(sizeof(piece), count - received.size());
        const ssize_t got = read(fd, piece, wanted);
        if (got > 0) {
            writerSeen = true;
            received.insert(received.end(), piece, piece + got);
            continue;
        }
        if (got == 0 && writerSeen)
            break; // the writer closed its end
        if (got == -1 && errno != EAGAIN && errno != EINTR)
            break;
        const int left = remainingMs(deadline);
        if (left == 0)
            break;
        if (got == -1) {
            // A writer is there (EAGAIN): wait for its bytes or its close.
            writerSeen = true;
            struct pollfd data {fd, POLLIN, 0};
            poll(&data, 1, left);
        } else {
            // No writer yet: a FIFO without one polls as ended, so look again soon.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
        }
    }
    return received;
}

std::vector<uint8_t> readToEnd(int fd, int timeoutMs)
{
    return readUpTo(fd, static_cast<size_t>(-1), timeoutMs);
}

} // namespace fifoends
