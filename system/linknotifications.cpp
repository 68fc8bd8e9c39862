#include "linknotifications.h"

#include "system_config.h"

#include <QDebug>

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The interface a link message is about, from its IFLA_IFNAME attribute;
// empty when it has none.
std::string interfaceNameOf(const nlmsghdr *header)
{
    const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(header));
    int left = static_cast<int>(IFLA_PAYLOAD(header));
    for (const rtattr *attribute = IFLA_RTA(info); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type != IFLA_IFNAME)
            continue;
        const char *name = static_cast<const char *>(RTA_DATA(attribute));
        return std::string(name, strnlen(name, RTA_PAYLOAD(attribute)));
    }
    return std::string();
}

} // namespace

bool linkMessagesShowDown(const void *bytes, size_t length, const std::string &interface)
{
    bool down = false;
    int left = static_cast<int>(length);
    for (const auto *header = static_cast<const nlmsghdr *>(bytes); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type != RTM_NEWLINK && header->nlmsg_type != RTM_DELLINK)
            continue;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            continue;
        if (interfaceNameOf(header) != interface)
            continue;
        const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(header));
        if (header->nlmsg_type == RTM_DELLINK || !linkUpAndRunning(info->ifi_flags))
            down = true;
    }
    return down;
}

LinkNotifications::LinkNotifications()
{
    m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_fd == -1) {
        qDebug() << "No link notifications:" << std::strerror(errno);
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        qDebug() << "No link notifications:" << std::strerror(errno);
        close(m_fd);
        m_fd = -1;
    }
}

LinkNotifications::~LinkNotifications()
{
    if (m_fd != -1)
        close(m_fd);
}

bool LinkNotifications::takeSawDown(const std::string &interface)
{
    if (m_fd == -1)
        return false;
    bool sawDown = false;
    // The kernel sends a link message in one datagram of a page or so.
    alignas(nlmsghdr) char datagram[16384];
    for (;;) {
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof(sender);
        const ssize_t length = recvfrom(m_fd, datagram, sizeof(datagram), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr *>(&sender), &senderLength);
        if (length < 0 && errno == EINTR)
            continue;
        // ENOBUFS: notifications came faster than the loop took them and
        // some were dropped; the link test that follows sees how it stands.
        if (length < 0 && errno == ENOBUFS)
            continue;
        if (length <= 0)
            return sawDown;
        // Only the kernel speaks for the links.
        if (sender.nl_pid != 0)
            continue;
        if (linkMessagesShowDown(datagram, static_cast<size_t>(length), interface))
            sawDown = true;
    }
}
