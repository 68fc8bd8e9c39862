#include "boardlock.h"

#include "boardpaths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A holder that ends between the refusal and the question leaves the lock
// free: it is tried again, a few times.
constexpr int lockAttempts = 3;

struct flock wholeFile(short type)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    return range;
}

// The lock cannot be had at all (`what` failed): the board runs unguarded.
void sayUnguarded(const char *what)
{
    std::fprintf(stderr, "Cannot %s %s (%s): a second daemon on this board would not be refused\n", what,
                 boardpaths::boardLock, std::strerror(errno));
}

} // namespace

bool BoardLock::take()
{
    m_fd = open(boardpaths::boardLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd == -1) {
        sayUnguarded("open");
        return true;
    }
    for (int attempt = 0; attempt < lockAttempts; ++attempt) {
        struct flock lock = wholeFile(F_WRLCK);
        if (fcntl(m_fd, F_SETLK, &lock) == 0) {
            const std::string pid = std::to_string(getpid()) + "\n";
            if (ftruncate(m_fd, 0) != 0 || pwrite(m_fd, pid.data(), pid.size(), 0) < 0)
                std::fprintf(stderr, "Cannot note the pid in %s: %s\n", boardpaths::boardLock, std::strerror(errno));
            return true;
        }
        if (errno != EAGAIN && errno != EACCES) {
            sayUnguarded("lock");
            return true;
        }
        struct flock held = wholeFile(F_WRLCK);
        if (fcntl(m_fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK) {
            m_holder = held.l_pid;
            return false;
        }
    }
    m_holder = 0;
    return false;
}
