#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

// The recording file as the record branch writes it. Only whole
// transport-stream packets reach the file (the start of a packet that a
// buffer splits waits for its rest), what was written is made durable
// about once a second and when the file is closed, so that a power cut
// loses the last second or so and no more; a write that the card refuses
// (full, gone) closes the file with the whole packets it holds.
//
// Written on a streaming thread, opened and closed on the command thread.
// m_fileLock guards the file and what is written to it, and is held across
// the writes and syncs; what others ask about the file (open, the error,
// the syncs) is kept beside it under m_stateLock or in atomics, so that a
// question never waits for the card.
class RecordFile {
public:
    static constexpr size_t packetSize = 188;
    static constexpr uint8_t syncByte = 0x47;
    static constexpr long long syncIntervalMs = 1000;
    // Milliseconds of a clock that only goes forward.
    using Clock = std::function<long long()>;
    // Makes what was written to a file durable, as fdatasync does: 0, or
    // -1 with the reason in errno.
    using Sync = std::function<int(int fd)>;

    // A `syncEveryMs` of 0 never makes the data durable before the close
    // (the benchmark's figure without syncing).
    explicit RecordFile(Clock clock = monotonicMs, long long syncEveryMs = syncIntervalMs, Sync sync = fdatasync);
    ~RecordFile();
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;

    // Starts the file at `path` afresh, empty, after closing the one that
    // is open; false, with the reason in error(), when it cannot be made.
    bool open(const std::string &path);
    // Appends `size` bytes. False when no file is open or the card did not
    // take them: the file is then closed with its whole packets, and
    // error() says why.
    bool write(const uint8_t *data, size_t size);
    // Makes what was written durable and closes the file; the start of a
    // packet still waiting for its rest is dropped, and after a slip in the
    // stream the file ends where the stream's last whole packet does.
    void close();
    bool isOpen() const;
    // "<path>: <reason>" of the last open or write that failed.
    std::string error() const;
    // How often the data was made durable since the file was opened.
    int syncs() const;

    // A recording cut short by a power cut may end in part of a packet,
    // or in blocks of zeros the card never received: such a tail is cut
    // back to the last whole packet. Only the end is looked at: the last
    // packets on the stream's grid there, wherever a slip earlier in the
    // stream put that grid, and the zeros after them. A file that does not
    // begin with a packet is left as it is. The size the file has then; -1
    // when it cannot be opened for writing.
    static long long trimToWholePackets(const std::string &path);

    static long long monotonicMs();

private:
    bool writeAll(const uint8_t *data, size_t size);
    void syncNow();
    void endWithTheStreamsLastPacket();
    void closeFile();
    void failed(int error);
    void setError(const std::string &error);

    const Clock m_clock;
    const long long m_syncEveryMs;
    const Sync m_sync;

    std::mutex m_fileLock;
    int m_fd = -1;
    std::string m_path;
    std::vector<uint8_t> m_partialPacket;
    long long m_written = 0;
    long long m_lastSyncMs = 0;

    // Set while m_fileLock is held; read without it.
    std::atomic<bool> m_open{false};
    std::atomic<int> m_syncs{0};
    mutable std::mutex m_stateLock;
    std::string m_error; // guarded by m_stateLock
};
