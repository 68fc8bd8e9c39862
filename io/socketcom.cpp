#include "socketcom.h"

#include "system/boardpaths.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

socketcom::socketcom() : m_socketPath(boardpaths::dabSocket), m_fd(-1), m_address{}, m_state(-1)
{
    m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (m_fd == -1)
        perror("socket error");
    m_address.sun_family = AF_UNIX;
    const QByteArray path = m_socketPath.toLocal8Bit();
    std::strncpy(m_address.sun_path, path.constData(), sizeof(m_address.sun_path) - 1);
    connectSocket();
}

socketcom::~socketcom()
{
    closeConnection();
}

void socketcom::closeConnection()
{
    m_state = -1;
    if (m_fd == -1)
        return;
    if (close(m_fd) != 0)
        perror("disconnect error");
    m_fd = -1;
}

namespace {

// One connect that never waits. A blocking connect to a listener whose
// queue of connections is full waits in the kernel until the listener takes
// one, which an application that hangs never does; without blocking the
// kernel refuses at once (EAGAIN), as a Unix socket completes or refuses a
// connect on the spot. The socket is blocking again afterwards.
int connectWithoutWaiting(int fd, const struct sockaddr_un &address)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        return -1;
    const int result = ::connect(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address));
    fcntl(fd, F_SETFL, flags);
    return result;
}

} // namespace

void socketcom::connectSocket()
{
    m_state = m_fd == -1 ? -1 : connectWithoutWaiting(m_fd, m_address);
    if (m_state == 0) {
        fputs("done\n", stderr);
        return;
    }
    m_state = -1;
    fputs(".", stderr);
    if (m_fd != -1) {
        close(m_fd);
        m_fd = -1;
    }
}

int socketcom::send(char *buffer, int length)
{
    if (m_fd == -1)
        return -1;
    return static_cast<int>(::send(m_fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int socketcom::read(char *buffer, int length)
{
    if (m_fd == -1)
        return -1;
    return static_cast<int>(::read(m_fd, buffer, static_cast<size_t>(length)));
}

bool socketcom::waitReadable(int timeoutMs)
{
    if (m_fd == -1)
        return false;
    struct pollfd waiting {m_fd, POLLIN, 0};
    return poll(&waiting, 1, timeoutMs) > 0;
}

int socketcom::discardPending()
{
    if (m_fd == -1)
        return 0;
    // More than the socket's queue holds: an application that writes
    // without end does not hold the loop here.
    constexpr int discardAtMost = 256 * 1024;
    int discarded = 0;
    char scratch[512];
    while (discarded < discardAtMost) {
        const ssize_t count = recv(m_fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (count == 0)
            return -1;
        if (count < 0)
            return discarded;
        discarded += static_cast<int>(count);
    }
    return discarded;
}
