#include "pagecache.h"

#include <cstdint>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace pagecache {

namespace {

constexpr uint64_t pagePresent = 1ULL << 63;
constexpr uint64_t frameMask = (1ULL << 55) - 1;
constexpr int dirtyFlag = 4; // KPF_DIRTY

bool readWord(int fd, uint64_t index, uint64_t *word)
{
    return pread(fd, word, sizeof *word, static_cast<off_t>(index * sizeof *word)) == sizeof *word;
}

} // namespace

int dirtyPages(const std::string &path, long long offset, long long length)
{
    const long page = sysconf(_SC_PAGESIZE);
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    const int flags = open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
    int dirty = -1;
    const long long begin = offset / page * page;
    const size_t mapped = static_cast<size_t>(offset + length - begin);
    void *map = file == -1 || length <= 0 ? MAP_FAILED
                                          : mmap(nullptr, mapped, PROT_READ, MAP_SHARED, file, static_cast<off_t>(begin));
    if (map != MAP_FAILED && pagemap != -1 && flags != -1) {
        dirty = 0;
        for (size_t at = 0; at < mapped && dirty != -1; at += static_cast<size_t>(page)) {
            // Touching the page maps it, so that its frame can be looked up.
            const volatile char touched = static_cast<const char *>(map)[at];
            (void)touched;
            uint64_t entry = 0;
            uint64_t pageFlags = 0;
            const uint64_t virtualPage = (reinterpret_cast<uintptr_t>(map) + at) / static_cast<uint64_t>(page);
            if (!readWord(pagemap, virtualPage, &entry) || !(entry & pagePresent) || (entry & frameMask) == 0 ||
                !readWord(flags, entry & frameMask, &pageFlags))
                dirty = -1;
            else if ((pageFlags >> dirtyFlag) & 1)
                ++dirty;
        }
    }
    if (map != MAP_FAILED)
        munmap(map, mapped);
    for (int fd : {file, pagemap, flags})
        if (fd != -1)
            close(fd);
    return dirty;
}

std::string unavailableReason(const std::string &directory)
{
    struct statfs fileSystem {};
    if (statfs(directory.c_str(), &fileSystem) != 0)
        return directory + " cannot be looked at";
    if (fileSystem.f_type == TMPFS_MAGIC || fileSystem.f_type == RAMFS_MAGIC)
        return directory + " is in memory only: nothing of it is ever written to a disk";
    const std::string probe = directory + "/.pagecache-probe";
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return probe + " cannot be written";
    const char byte = 1;
    const bool written = write(fd, &byte, 1) == 1;
    close(fd);
    const int dirty = written ? dirtyPages(probe, 0, 1) : -1;
    unlink(probe.c_str());
    return dirty == -1 ? "the page flags cannot be read (/proc/kpageflags needs root)" : "";
}

} // namespace pagecache
