/*
 * Joins a new pty and the board's descriptor with a thread that copies bytes both ways from
 * construction until destruction.
 */
#include "relayedline.h"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

RelayedLine::RelayedLine(int boardFd) : m_boardFd(boardFd)
{
    char name[64];
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) == 0)
        m_device = name;
    // Started last, as the thread reads m_master without a lock.
    m_relay = std::thread([this] { relay(); });
}

RelayedLine::~RelayedLine()
{
    // Joining before closing keeps the thread off closed descriptors.
    m_stopping = true;
    m_relay.join();
    close(m_master);
    close(m_slave);
}

void RelayedLine::relay()
{
    // Wakes every 50 ms to see whether it is to stop.
    while (!m_stopping) {
        pollfd fds[] = {{m_master, POLLIN, 0}, {m_boardFd, POLLIN, 0}};
        if (poll(fds, 2, 50) <= 0)
            continue;
        for (int from = 0; from < 2; ++from) {
            if (!(fds[from].revents & POLLIN))
                continue;
            char buffer[4096];
            const ssize_t got = read(fds[from].fd, buffer, sizeof buffer);
            // A write may take only part of the buffer, so the rest is retried, and m_stopping
            // ends the retries.
            for (ssize_t done = 0; got > 0 && done < got && !m_stopping;) {
                const ssize_t wrote = write(fds[1 - from].fd, buffer + done, size_t(got - done));
                if (wrote > 0)
                    done += wrote;
                else
                    usleep(1000);
            }
        }
    }
}
