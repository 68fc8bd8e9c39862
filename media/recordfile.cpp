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

// A file's bytes as the tail rule reads them: from the end towards the
// start, a window at a time.
class BackwardReader {
public:
    explicit BackwardReader(int fd) : m_fd(fd), m_window(64 * 1024) {}

    // The byte at `offset`; -1 when it cannot be read.
    int at(long long offset)
    {
        if (offset < m_begin || offset >= m_end) {
            m_end = offset + 1;
            m_begin = std::max(0LL, m_end - static_cast<long long>(m_window.size()));
            if (!readAt(m_fd, m_begin, m_window.data(), static_cast<size_t>(m_end - m_begin))) {
                m_begin = m_end = 0;
                return -1;
            }
        }
        return m_window[static_cast<size_t>(offset - m_begin)];
    }

private:
    const int m_fd;
    long long m_begin = 0;
    long long m_end = 0;
    std::vector<uint8_t> m_window;
};

// How many packets before an end must begin with a sync byte, one packet
// apart, for the end to be that of whole packets: a payload holds a byte
// 0x47 by chance in one packet, seldom at the same place in three.
constexpr long long gridPackets = 3;

// Whether whole packets end at `end`: the last gridPackets packets before
// it begin with a sync byte (all that the file holds, when it begins among
// them). Their grid is the stream's at its end, wherever an earlier slip
// put it.
bool packetsEndAt(BackwardReader &file, long long end)
{
    const long long packet = static_cast<long long>(RecordFile::packetSize);
    for (long long count = 1; count <= gridPackets; ++count) {
        const long long start = end - count * packet;
        if (start < 0)
            return count > 1 && start + packet == 0;
        if (file.at(start) != RecordFile::syncByte)
            return false;
    }
    return true;
}

// The last end of whole packets from `from` down to `lowest`; -1 when
// there is none.
long long lastPacketsEnd(BackwardReader &file, long long from, long long lowest)
{
    for (long long end = from; end >= lowest; --end)
        if (packetsEndAt(file, end))
            return end;
    return -1;
}

// Where the zero bytes at the end of the first `size` bytes begin (`size`
// when the last byte is not zero).
long long zeroTailStart(BackwardReader &file, long long size)
{
    long long end = size;
    while (end > 0 && file.at(end - 1) == 0)
        --end;
    return end;
}

// The length of the recording in `fd` (`size` bytes) without a damaged
// tail: up to the last end of whole packets before the zeros the card
// never received. Only the end of the file is read, back to that end.
long long wholePacketsLength(int fd, long long size)
{
    BackwardReader file(fd);
    if (size == 0 || file.at(0) != RecordFile::syncByte)
        return size;
    const long long zeros = zeroTailStart(file, size);
    const long long firstBlockInZeros = (zeros + smallestBlock - 1) / smallestBlock * smallestBlock;
    // Zeros that reach a block boundary are blocks the card never
    // received; fewer may be the end of the last packet.
    const long long dataEnd = firstBlockInZeros < size ? zeros : size;
    return std::max(0LL, lastPacketsEnd(file, dataEnd, 0));
}

} // namespace

RecordFile::RecordFile(Clock clock, long long syncEveryMs, Sync sync)
    : m_clock(std::move(clock)), m_syncEveryMs(syncEveryMs), m_sync(std::move(sync))
{
}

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
    std::lock_guard<std::mutex> guard(m_fileLock);
    closeFile();
    m_path = path;
    m_written = 0;
    m_syncs = 0;
    setError("");
    // Read too: the close looks back at the last packets.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd == -1) {
        setError(path + ": " + std::strerror(errno));
        return false;
    }
    m_open = true;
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
    std::lock_guard<std::mutex> guard(m_fileLock);
    if (m_fd == -1) {
        if (error().empty())
            setError(m_path + ": not open");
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
    std::lock_guard<std::mutex> guard(m_fileLock);
    closeFile();
}

bool RecordFile::isOpen() const
{
    return m_open;
}

std::string RecordFile::error() const
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_error;
}

void RecordFile::setError(const std::string &error)
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_error = error;
}

int RecordFile::syncs() const
{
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
    if (m_sync(m_fd) != 0) {
        failed(errno);
        return;
    }
    ++m_syncs;
}

// The bytes held back for a packet's rest begin a packet that never ended,
// unless a slip in the stream (a datagram that is not whole packets, a
// receiver locking again) moved the stream's grid away from the file's:
// then they may end the stream's last packet, or begin one after it. What
// the file keeps ends where the stream's last whole packet does.
void RecordFile::endWithTheStreamsLastPacket()
{
    if (m_partialPacket.empty())
        return;
    const long long whole = m_written;
    BackwardReader before(m_fd);
    if (packetsEndAt(before, whole))
        return;
    if (!writeAll(m_partialPacket.data(), m_partialPacket.size()))
        return;
    BackwardReader after(m_fd);
    const long long end =
        lastPacketsEnd(after, m_written, std::max(0LL, whole - static_cast<long long>(packetSize) + 1));
    const long long kept = end == -1 ? whole : end;
    if (kept != m_written && ftruncate(m_fd, static_cast<off_t>(kept)) == 0)
        m_written = kept;
}

void RecordFile::closeFile()
{
    if (m_fd == -1)
        return;
    endWithTheStreamsLastPacket();
    if (m_fd == -1)
        return; // the card refused the bytes held back: failed() closed the file
    if (m_sync(m_fd) == 0)
        ++m_syncs;
    ::close(m_fd);
    m_fd = -1;
    m_partialPacket.clear();
    m_open = false;
}

void RecordFile::failed(int error)
{
    setError(m_path + ": " + std::strerror(error));
    // The card took part of the last write: what is kept ends with a whole packet.
    if (ftruncate(m_fd, static_cast<off_t>(m_written / packetSize * packetSize)) == 0)
        m_written = m_written / packetSize * packetSize;
    m_sync(m_fd);
    ::close(m_fd);
    m_fd = -1;
    m_partialPacket.clear();
    m_open = false;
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
