#pragma once

#include <cstddef>
#include <string>

// The kernel's notifications of link changes (rtnetlink, group
// RTMGRP_LINK): the command loop sleeps on the socket and the link
// monitor reads them. A cable pulled and put back while the loop is held
// is up again when the monitor next tests the link; the notification of
// the pull is what tells it happened.
class LinkNotifications {
public:
    LinkNotifications();
    ~LinkNotifications();
    LinkNotifications(const LinkNotifications &) = delete;
    LinkNotifications &operator=(const LinkNotifications &) = delete;

    // The socket to sleep on; -1 when it could not be opened.
    int descriptor() const { return m_fd; }
    // Reads every notification waiting, without blocking; true when one of
    // the kernel's showed `interface` removed or not up and running.
    bool takeSawDown(const std::string &interface);

private:
    int m_fd = -1;
};

// The netlink messages of one datagram (`length` bytes at `bytes`) show
// `interface` removed or not up and running. Messages that are cut short
// or not about links are passed over.
bool linkMessagesShowDown(const void *bytes, size_t length, const std::string &interface);
