#include "client/serialline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace z540ctl {
namespace {

using Clock = std::chrono::steady_clock;

// The whole milliseconds left until `deadline`, rounded up, so that a poll
// given them never ends before it.
long long msUntil(Clock::time_point deadline)
{
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

} // namespace

std::string windowOf(const std::vector<std::string> &commands)
{
    std::string window;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (i > 0)
            window += '\0';
        window += commands[i];
    }
    return window + "\n";
}

SerialLine::~SerialLine() { close(); }

void SerialLine::close()
{
    if (m_fd >= 0 && m_ownsFd)
        ::close(m_fd);
    m_fd = -1;
    m_ownsFd = true;
}

void SerialLine::useDescriptor(int fd)
{
    close();
    m_fd = fd;
    m_ownsFd = false;
}

bool SerialLine::open(const std::string &device, std::string *error)
{
    close();
    m_fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        *error = device + ": " + std::strerror(errno);
        return false;
    }
    termios settings{};
    if (tcgetattr(m_fd, &settings) != 0) {
        *error = device + ": not a serial line: " + std::strerror(errno);
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    cfmakeraw(&settings);
    settings.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    if (tcsetattr(m_fd, TCSANOW, &settings) != 0) {
        *error = device + ": cannot be set to 115200 8N1 raw: " + std::strerror(errno);
        close();
        return false;
    }
    tcflush(m_fd, TCIFLUSH);
    return true;
}

bool SerialLine::write(const std::string &bytes, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (wrote > 0) {
            done += size_t(wrote);
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        const long long left = msUntil(deadline);
        if (left <= 0)
            return false;
        pollfd out{m_fd, POLLOUT, 0};
        poll(&out, 1, int(left));
    }
    return true;
}

std::string SerialLine::read(int firstByteMs, int quietMs, int maxMs)
{
    // A reply of unknown length has ended when the line has been quiet.
    bool completed = false;
    return readUntil([](const std::string &) { return false; }, firstByteMs, quietMs, maxMs, &completed);
}

std::string SerialLine::readUntil(const std::function<bool(const std::string &)> &complete, int firstByteMs,
                                  int gapMs, int maxMs, bool *completed)
{
    std::string received;
    *completed = false;
    const auto start = Clock::now();
    const auto firstByteBy = start + std::chrono::milliseconds(firstByteMs);
    const auto endBy = start + std::chrono::milliseconds(maxMs);
    for (;;) {
        const auto gapBy = Clock::now() + std::chrono::milliseconds(gapMs);
        const long long left = msUntil(std::min(received.empty() ? firstByteBy : gapBy, endBy));
        if (left <= 0)
            return received;
        pollfd in{m_fd, POLLIN, 0};
        if (poll(&in, 1, int(left)) <= 0)
            return received;
        char buffer[4096];
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got > 0) {
            received.append(buffer, size_t(got));
            if (complete(received)) {
                *completed = true;
                return received;
            }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            return received; // the other end is gone
    }
}

bool SerialLine::drain(int timeoutMs)
{
    // tcdrain() has no bound: poll the output queue instead.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int queued = 0;
        if (ioctl(m_fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return true;
        if (msUntil(deadline) <= 0)
            return false;
        usleep(1000);
    }
}

std::string SerialLine::readAvailable()
{
    std::string received;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(m_fd, buffer, sizeof buffer)) > 0)
        received.append(buffer, size_t(got));
    return received;
}

std::string SerialLine::exchange(const std::vector<std::string> &commands, bool expectReply, const Timing &timing)
{
    if (!write(windowOf(commands)))
        return std::string();
    return read(expectReply ? timing.firstByteMs : timing.silentCommandMs, timing.quietMs, timing.maxMs);
}

} // namespace z540ctl
