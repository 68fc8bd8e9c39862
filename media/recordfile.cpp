#include "recordfile.h"

#include <QDebug>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Blocks of a file that the card never received read back as zeros; no
// card or file system has blocks smaller than this.
constexpr long long smallestBlock = 512;

bool readAt(int fd, long long offset, uint8_t *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t count = pread(fd, buffer + done, size - done, static_cast<off_t>(offset) + done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

bool packetStartsAt(int fd, long long offset)
{
    uint8_t byte = 0;
    return readAt(fd, offset, &byte, 1) && byte == RecordFile::syncByte;
}

// Where the zero bytes at the end of the first `size` bytes begin (`size`
// when the last byte is not zero).
long long zeroTailStart(int fd, long long size)
{
    std::vector<uint8_t> chunk(64 * 1024);
    long long end = size;
    while (end > 0) {
        const long long begin = std::max(0LL, end - static_cast<long long>(chunk.size()));
        if (!readAt(fd, begin, chunk.data(), static_cast<size_t>(end - begin)))
            return end;
        for (long long at = end; at > begin; --at)
            if (chunk[static_cast<size_t>(at - 1 - begin)] != 0)
                return at;
        end = begin;
    }
    return 0;
}

// The length of the recording in `fd` (`size` bytes) without a damaged
// tail.
long long wholePacketsLength(int fd, long long size)
{
    const long long packet = static_cast<long long>(RecordFile::packetSize);
    if (size == 0 || !packetStartsAt(fd, 0))
        return size;
    const long long zeros = zeroTailStart(fd, size);
    const long long firstBlockInZeros = (zeros + smallestBlock - 1) / smallestBlock * smallestBlock;
    const bool damaged = size % packet != 0 || !packetStartsAt(fd, size - packet) || firstBlockInZeros < size;
    if (!damaged)
        return size;
    long long end = zeros / packet * packet;
    while (end >= packet && !packetStartsAt(fd, end - packet))
        end -= packet;
    return end;
}

} // namespace

RecordFile::RecordFile(Clock clock, long long syncEveryMs) : m_clock(std::move(clock)), m_syncEveryMs(syncEveryMs) {}

RecordFile::~RecordFile()
{
    close();
}

long long RecordFile::monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool RecordFile::open(const std::string &path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    closeFile();
    m_path = path;
    m_written = 0;
    m_syncs = 0;
    m_error.clear();
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd == -1) {
        m_error = path + ": " + std::strerror(errno);
        return false;
    }
    // A new file outlives a power cut once its directory entry is on the card.
    const std::string directory = path.substr(0, path.rfind('/') + 1);
    const int directoryFd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd != -1) {
        fsync(directoryFd);
        ::close(directoryFd);
    }
    m_lastSyncMs = m_clock();
    return true;
}

bool RecordFile::write(const uint8_t *data, size_t size)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd == -1) {
        if (m_error.empty())
            m_error = m_path + ": not open";
        return false;
    }
    size_t used = 0;
    if (!m_partialPacket.empty()) {
        used = std::min(packetSize - m_partialPacket.size(), size);
        m_partialPacket.insert(m_partialPacket.end(), data, data + used);
        if (m_partialPacket.size() < packetSize)
            return true;
        if (!writeAll(m_partialPacket.data(), packetSize))
            return false;
        m_partialPacket.clear();
    }
    const size_t whole = (size - used) / packetSize * packetSize;
    if (whole > 0 && !writeAll(data + used, whole))
        return false;
    used += whole;
    m_partialPacket.assign(data + used, data + size);
    if (m_syncEveryMs > 0 && m_clock() - m_lastSyncMs >= m_syncEveryMs)
        syncNow();
    return m_fd != -1;
}

void RecordFile::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    closeFile();
}

bool RecordFile::isOpen() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fd != -1;
}

std::string RecordFile::error() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_error;
}

int RecordFile::syncs() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_syncs;
}

bool RecordFile::writeAll(const uint8_t *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t count = ::write(m_fd, data + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            failed(count < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(count);
        m_written += count;
    }
    return true;
}

void RecordFile::syncNow()
{
    m_lastSyncMs = m_clock();
    // A card that is full may say so only now, for the blocks it was to
    // allocate for what the writes left in memory.
    if (fdatasync(m_fd) != 0) {
        failed(errno);
        return;
    }
    ++m_syncs;
}

void RecordFile::closeFile()
{
    if (m_fd == -1)
        return;
    if (fdatasync(m_fd) == 0)
        ++m_syncs;
    ::close(m_fd);
    m_fd = -1;
    m_partialPacket.clear();
}

void RecordFile::failed(int error)
{
    m_error = m_path + ": " + std::strerror(error);
    // The card took part of the last write: what is kept ends with a whole packet.
    if (ftruncate(m_fd, static_cast<off_t>(m_written / packetSize * packetSize)) == 0)
        m_written = m_written / packetSize * packetSize;
    fdatasync(m_fd);
    ::close(m_fd);
    m_fd = -1;
    m_partialPacket.clear();
}

long long RecordFile::trimToWholePackets(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1)
        return -1;
    struct stat status {};
    long long size = fstat(fd, &status) == 0 ? static_cast<long long>(status.st_size) : 0;
    const long long kept = wholePacketsLength(fd, size);
    if (kept != size && ftruncate(fd, static_cast<off_t>(kept)) == 0) {
        fdatasync(fd);
        qDebug().nospace() << "Recording " << path.c_str() << " cut back from " << size << " to " << kept
                           << " bytes, its last whole packet";
        size = kept;
    }
    ::close(fd);
    return size;
}
