#pragma once

#include <sys/types.h>

// The daemon's hold on its board: a write lock on the board's lock file
// for the life of the process, so that a second daemon started on the same
// board refuses to run. The kernel drops the lock when the process ends,
// however it ends; a file left by an earlier daemon holds nothing.
class BoardLock {
public:
    // Takes the lock and notes the daemon's pid in the file. False when
    // another process holds it: holder() then says which (0 when the
    // kernel does not say). A lock file that cannot be opened at all is
    // said on standard error and counts as taken: the board runs unguarded
    // rather than not at all.
    bool take();
    pid_t holder() const { return m_holder; }

private:
    int m_fd = -1; // open, and so locked, until the process ends
    pid_t m_holder = 0;
};
