#include "serialport.h"

#include "system/boardpaths.h"
#include "system/stopsignal.h"

#include <QDebug>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

SerialPort::SerialPort() : m_fd(-1) {}

SerialPort::~SerialPort()
{
    if (m_fd != -1)
        SerialPortDisconnect();
}

int SerialPort::SerialPortConnect()
{
    m_fd = open(boardpaths::commandSerial, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_fd == -1) {
        qDebug() << "open_port: Unable to open uart port ";
        m_wanted = true;
        return -1;
    }
    m_wanted = false;
    m_everOpened = true;

    struct termios settings {};
    if (tcgetattr(m_fd, &settings) != 0)
        qDebug() << "Can't get UART settings !";

    settings.c_iflag = IGNBRK | IGNPAR;
    settings.c_oflag = 0;
    settings.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    settings.c_lflag = 0;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);

    tcflush(m_fd, TCIOFLUSH);
    if (tcsetattr(m_fd, TCSANOW, &settings) != 0)
        qDebug() << "Can't set UART speed !";
    discardUntilQuiet();
    return m_fd;
}

namespace {

long long monotonicNowMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

const char *const discardedAtOpen = "Serial line opened while bytes arrived: ";

} // namespace

void SerialPort::discardUntilQuiet()
{
    const long long deadline = monotonicNowMs() + openQuietLimitMs;
    long long discarded = 0;
    bool quiet = false;
    bool gone = false;
    while (!quiet && !gone && !stopRequested()) {
        const long long left = deadline - monotonicNowMs();
        if (left <= 0)
            break;
        struct pollfd line {m_fd, POLLIN, 0};
        const int ready = poll(&line, 1, static_cast<int>(std::min<long long>(openQuietMs, left)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            quiet = left >= openQuietMs;
            continue;
        }
        // A line that hung up or failed brings nothing more to wait for.
        if (ready < 0 || !(line.revents & POLLIN)) {
            gone = true;
            continue;
        }
        char scrap[512];
        const ssize_t count = read(m_fd, scrap, sizeof(scrap));
        if (count > 0)
            discarded += count;
        else if (count == 0 || (errno != EAGAIN && errno != EINTR))
            gone = true;
    }
    if (quiet || gone || stopRequested()) {
        if (discarded > 0)
            qDebug().nospace() << discardedAtOpen << discarded << " discarded";
        return;
    }
    tcflush(m_fd, TCIFLUSH);
    qDebug().nospace() << discardedAtOpen << discarded << " discarded, and no quiet of "
                       << openQuietMs << " ms came within " << openQuietLimitMs << " ms";
}

void SerialPort::SerialPortDisconnect()
{
    close(m_fd);
    m_fd = -1;
    qDebug() << "UART Port has been CLOSED ";
}

namespace {

// The errors of a device that is gone rather than busy.
bool lineGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

} // namespace

int SerialPort::SerialPortWrite(char *buffer, int length)
{
    if (m_fd == -1)
        return 0;
    int sent = 0;
    while (sent < length) {
        ssize_t count = write(m_fd, buffer + sent, static_cast<size_t>(length - sent));
        if (count > 0) {
            sent += static_cast<int>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN) {
            const int error = errno;
            qDebug().nospace() << "Serial reply cut short: " << length - sent << " of " << length
                               << " bytes dropped, write failed: " << std::strerror(error);
            if (lineGone(error))
                lose();
            return sent;
        }
        // The line's output buffer is full: wait until it takes bytes again.
        struct pollfd writable {m_fd, POLLOUT, 0};
        int ready = poll(&writable, 1, stallLimitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (writable.revents & (POLLERR | POLLNVAL))) {
            qDebug().nospace() << "Serial reply cut short: " << length - sent << " of " << length
                               << " bytes dropped, the line took nothing for " << stallLimitMs << " ms";
            return sent;
        }
    }
    return sent;
}

int SerialPort::SerialPortRead(char *buffer, int length)
{
    if (m_fd == -1)
        return 0;
    if (IsInputBytesPending() == 0)
        return 0;
    ssize_t count = read(m_fd, buffer, static_cast<size_t>(length));
    const int error = errno;
    if (count < 0 && lineGone(error)) {
        qDebug() << "Serial line read failed:" << std::strerror(error);
        lose();
    }
    return static_cast<int>(count);
}

void SerialPort::lose()
{
    SerialPortDisconnect();
    m_wanted = true;
}

bool SerialPort::KeepLineOpen()
{
    if (m_fd != -1) {
        // A hung-up line says so only to poll: reads find nothing pending.
        struct pollfd line {m_fd, POLLIN, 0};
        if (poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            qDebug() << "Serial line hung up";
            lose();
        }
        return false;
    }
    if (!m_wanted)
        return false;
    const long long nowMs = monotonicNowMs();
    if (nowMs - m_lastReconnectMs < 1000)
        return false;
    m_lastReconnectMs = nowMs;
    if (access(boardpaths::commandSerial, F_OK) != 0)
        return false;
    const bool first = !m_everOpened;
    if (SerialPortConnect() == -1)
        return false;
    qDebug() << (first ? "Serial line opened" : "Serial line reopened");
    return first;
}

bool SerialPort::WaitForInput(int timeoutMs)
{
    if (m_fd != -1) {
        struct pollfd waiting {m_fd, POLLIN, 0};
        if (poll(&waiting, 1, timeoutMs) > 0 && IsInputBytesPending() > 0)
            return true;
        // poll returns at once on a hung-up line: wait the time out all the same.
        if (!(waiting.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return false;
    }
    poll(nullptr, 0, timeoutMs);
    return false;
}

int SerialPort::IsInputBytesPending()
{
    int pending = 0;
    if (m_fd == -1 || ioctl(m_fd, FIONREAD, &pending) != 0)
        return 0;
    return pending;
}

void SerialPort::DrainOutput()
{
    if (m_fd != -1)
        tcdrain(m_fd);
}
