// The readiness notification to the service manager, against a socket of
// the test's own in place of systemd's.

#include "system/servicenotify.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A datagram socket bound to NAME ("/..." a path, "@..." abstract), as
// systemd's notify socket is.
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string &name) : m_name(name)
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (address.sun_path[0] == '@')
            address.sun_path[0] = '\0';
        if (name[0] == '/')
            unlink(name.c_str());
        m_bound = bind(m_fd, reinterpret_cast<sockaddr *>(&address),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~ManagerSocket()
    {
        close(m_fd);
        if (m_name[0] == '/')
            unlink(m_name.c_str());
    }
    bool bound() const { return m_bound; }
    // The datagram waiting, "" when there is none.
    std::string received() const
    {
        char bytes[256];
        const ssize_t count = recv(m_fd, bytes, sizeof(bytes), MSG_DONTWAIT);
        return count > 0 ? std::string(bytes, static_cast<size_t>(count)) : std::string();
    }

private:
    std::string m_name;
    int m_fd = -1;
    bool m_bound = false;
};

std::string uniqueName(const char *prefix)
{
    return prefix + std::to_string(getpid());
}

TEST(ServiceNotify, ReadyIsOneDatagramToTheNamedSocketAndTheVariableIsTaken)
{
    const std::string names[] = {uniqueName("/tmp/z540-notify-test-"), uniqueName("@z540-notify-test-")};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        ManagerSocket manager(name);
        ASSERT_TRUE(manager.bound());
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        const ServiceNotify notify = ServiceNotify::fromEnvironment();
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << "the programs the daemon starts would see it";
        EXPECT_TRUE(notify.ready());
        EXPECT_EQ(manager.received(), "READY=1");
        EXPECT_EQ(manager.received(), "") << "one datagram only";
    }
}

// What the daemon starts after it took the variable (and the daemon
// itself, started by hand) has no service manager to tell.
TEST(ServiceNotify, OnceTakenTheVariableTellsNothingMore)
{
    const std::string name = uniqueName("/tmp/z540-notify-once-");
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound());
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    const ServiceNotify daemon = ServiceNotify::fromEnvironment();
    const ServiceNotify child = ServiceNotify::fromEnvironment();
    EXPECT_FALSE(child.ready());
    EXPECT_EQ(manager.received(), "");
    EXPECT_TRUE(daemon.ready());
    EXPECT_EQ(manager.received(), "READY=1");
}

TEST(ServiceNotify, ASocketThatIsNotThereOrNoSocketNameIsNotReady)
{
    const char *names[] = {"/tmp/z540-notify-nobody-there", "relative/name", ""};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ServiceNotify(name).ready());
    }
}

} // namespace
