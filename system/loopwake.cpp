#include "loopwake.h"

#include <QDebug>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

} // namespace

bool openLoopWake()
{
    if (wakeFd.load(std::memory_order_relaxed) != -1)
        return true;
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd == -1) {
        qDebug() << "No wake-up descriptor for the command loop:" << std::strerror(errno);
        return false;
    }
    wakeFd.store(fd, std::memory_order_relaxed);
    return true;
}

int loopWakeDescriptor()
{
    return wakeFd.load(std::memory_order_relaxed);
}

void wakeLoop()
{
    const int fd = wakeFd.load(std::memory_order_relaxed);
    if (fd == -1)
        return;
    const int savedErrno = errno;
    const uint64_t one = 1;
    // A full counter (EAGAIN) already wakes the loop.
    ssize_t written = write(fd, &one, sizeof(one));
    (void)written;
    errno = savedErrno;
}

void takeLoopWakes()
{
    const int fd = wakeFd.load(std::memory_order_relaxed);
    if (fd == -1)
        return;
    uint64_t count = 0;
    ssize_t taken = read(fd, &count, sizeof(count));
    (void)taken;
}
