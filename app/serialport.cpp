#include "serialport.h"

#include "system/boardpaths.h"

#include <QDebug>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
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
        return -1;
    }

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
    return m_fd;
}

void SerialPort::SerialPortDisconnect()
{
    close(m_fd);
    m_fd = -1;
    qDebug() << "UART Port has been CLOSED ";
}

int SerialPort::SerialPortWrite(char *buffer, int length)
{
    if (m_fd == -1)
        return 0;
    return static_cast<int>(write(m_fd, buffer, static_cast<size_t>(length)));
}

int SerialPort::SerialPortRead(char *buffer, int length)
{
    if (m_fd == -1 || IsInputBytesPending() == 0)
        return 0;
    return static_cast<int>(read(m_fd, buffer, static_cast<size_t>(length)));
}

int SerialPort::IsInputBytesPending()
{
    int pending = 0;
    if (m_fd == -1 || ioctl(m_fd, FIONREAD, &pending) != 0)
        return 0;
    return pending;
}

bool SerialPort::WaitForInput(int timeoutMs)
{
    if (m_fd == -1)
        return false;
    pollfd line{m_fd, POLLIN, 0};
    return poll(&line, 1, timeoutMs) > 0 && (line.revents & POLLIN) != 0;
}

void SerialPort::DrainOutput()
{
    if (m_fd != -1)
        tcdrain(m_fd);
}
