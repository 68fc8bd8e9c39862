/*
 * Splits a typed line into commands, joins them into one block of bytes and exchanges that block
 * with a device on a serial line. splitCommands yields the unescaped commands, and exchange passes
 * them through windowOf and write, then collects the answer with read. The descriptor in m_fd is
 * shared by all the I/O methods, so open must succeed first. It is non-blocking: write and read
 * wait in poll against deadlines, while readAvailable takes what is there and returns.
 */
#include "tools/serialline.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The whole milliseconds left until `deadline`, rounded up, so that a poll
// given them never ends before it.
long long msUntil(Clock::time_point deadline)
{
    // With 0.4 ms left this gives 1; cutting it to 0 would make the callers give up early.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == '0')
            out += '\0';
        else if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // "\x41" becomes "A"; without two hex digits after it, the "x" stands for itself and
            // the rest is ordinary text.
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            out += c; // "\\", "\;" and any other escaped character stand for themselves
    }
    return out;
}

} // namespace

std::vector<std::string> splitCommands(const std::string &line)
{
    std::vector<std::string> commands;
    std::string current;
    auto finish = [&] {
        const std::string command = trimmed(current);
        // Trimming comes before unescaping, so a blank written as "\x20" at either end survives.
        // Empty commands, as in "a;;b", are dropped.
        if (!command.empty())
            commands.push_back(unescape(command));
        current.clear();
    };
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            // The pair is kept whole, backslash included, for unescape to resolve later. So "a\;b;
            // c" gives "a;b" and "c", while in "a\\;b" the semicolon still separates.
            current += line[i];
            current += line[++i];
        } else if (line[i] == ';')
            finish();
        else
            current += line[i];
    }
    finish();
    return commands;
}

// A zero byte goes between commands and one newline ends them all: "a" and "b" become a, 0, b,
// newline.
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

SerialLine::~SerialLine()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SerialLine::open(const std::string &device, std::string *error)
{
    // O_NONBLOCK keeps the open from waiting for a carrier and lets later reads and writes return
    // at once with EAGAIN; O_NOCTTY keeps the line from becoming the controlling terminal.
    m_fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        *error = device + ": " + std::strerror(errno);
        return false;
    }
    termios settings{};
    if (tcgetattr(m_fd, &settings) != 0) {
        *error = device + ": not a serial line: " + std::strerror(errno);
        ::close(m_fd);
        // Keeps the destructor from closing the same descriptor again.
        m_fd = -1;
        return false;
    }
    // Raw mode passes zero bytes and newlines through unchanged, without echo or line editing. The
    // flags below make it 8 data bits, no parity, one stop bit and no hardware flow control.
    cfmakeraw(&settings);
    settings.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    tcsetattr(m_fd, TCSANOW, &settings);
    // Drops input that arrived earlier, so it is not taken for the reply to the first command.
    tcflush(m_fd, TCIFLUSH);
    return true;
}

bool SerialLine::write(const std::string &bytes, int timeoutMs)
{
    // One deadline for the whole of `bytes`, not for each piece; on false, a part may already have
    // been sent.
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
    std::string received;
    const auto start = Clock::now();
    const auto firstByteBy = start + std::chrono::milliseconds(firstByteMs);
    const auto endBy = start + std::chrono::milliseconds(maxMs);
    for (;;) {
        const auto quietBy = Clock::now() + std::chrono::milliseconds(quietMs);
        // The first-byte limit is fixed at the start, while the quiet limit moves with each turn;
        // maxMs caps both. With 500, 50 and 2000, a silent line returns empty after 500 ms, and a
        // last byte at 100 ms ends the read at about 150.
        const long long left = msUntil(std::min(received.empty() ? firstByteBy : quietBy, endBy));
        if (left <= 0)
            return received;
        pollfd in{m_fd, POLLIN, 0};
        if (poll(&in, 1, int(left)) <= 0)
            return received;
        char buffer[4096];
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got > 0)
            received.append(buffer, size_t(got));
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            return received; // the other end is gone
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

// An empty result means either that the write failed or that nothing came. Even when no reply is
// expected it listens for silentCommandMs, so an unexpected answer is still returned.
std::string SerialLine::exchange(const std::vector<std::string> &commands, bool expectReply, const Timing &timing)
{
    if (!write(windowOf(commands)))
        return std::string();
    return read(expectReply ? timing.firstByteMs : timing.silentCommandMs, timing.quietMs, timing.maxMs);
}
