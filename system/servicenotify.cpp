#include "servicenotify.h"

#include <QDebug>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr char socketVariable[] = "NOTIFY_SOCKET";
constexpr char readyMessage[] = "READY=1";

} // namespace

ServiceNotify ServiceNotify::fromEnvironment()
{
    const char *name = std::getenv(socketVariable);
    ServiceNotify notify(name ? name : "");
    unsetenv(socketVariable);
    return notify;
}

bool ServiceNotify::ready() const
{
    if (m_socketName.empty())
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (m_socketName.size() >= sizeof(address.sun_path) || (m_socketName[0] != '/' && m_socketName[0] != '@')) {
        qDebug() << "The service manager's socket" << m_socketName.c_str() << "is not a socket name: not told the daemon is ready";
        return false;
    }
    std::memcpy(address.sun_path, m_socketName.data(), m_socketName.size());
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_socketName.size());

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        qDebug() << "No socket to tell the service manager the daemon is ready:" << std::strerror(errno);
        return false;
    }
    const ssize_t sent = sendto(fd, readyMessage, std::strlen(readyMessage), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr *>(&address), length);
    const int sendError = errno;
    close(fd);
    if (sent != static_cast<ssize_t>(std::strlen(readyMessage))) {
        qDebug() << "The service manager was not told the daemon is ready:" << std::strerror(sendError);
        return false;
    }
    return true;
}
