#pragma once

#include <string>
#include <utility>

// The readiness notification of the service manager (systemd's notify
// protocol): one datagram "READY=1" to the unix socket that $NOTIFY_SOCKET
// names, a path or, after an '@', a name in the abstract namespace.
// Without the variable (a daemon started by hand or on the virtual board)
// nothing is sent.
class ServiceNotify {
public:
    // Takes the socket's name out of the environment, so that no program
    // the daemon starts speaks for it. Called once, before any thread or
    // program is started.
    static ServiceNotify fromEnvironment();

    explicit ServiceNotify(std::string socketName) : m_socketName(std::move(socketName)) {}

    // Tells the service manager that the daemon is up. False when there is
    // no service manager to tell or it did not take the datagram.
    bool ready() const;

private:
    std::string m_socketName; // empty: no service manager
};
