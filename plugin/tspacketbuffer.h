#pragma once
// A growing block of whole 188-byte TS packets, filled from what
// T2miOutput hands out. The block is malloc'ed so that it can be handed
// over (release) to whoever frees it with free().

#include <cstdint>
#include <cstdlib>
#include <cstring>

class TsPacketBuffer {
public:
    static constexpr size_t packetSize = 188;

    explicit TsPacketBuffer(size_t capacity) { reserve(capacity < packetSize ? packetSize : capacity); }
    ~TsPacketBuffer() { std::free(m_pBytes); }
    TsPacketBuffer(const TsPacketBuffer &) = delete;
    TsPacketBuffer &operator=(const TsPacketBuffer &) = delete;

    void append(const uint8_t *afterSyncByte)
    {
        if (m_size + packetSize > m_capacity)
            reserve(2 * m_capacity);
        m_pBytes[m_size] = 0x47;
        std::memcpy(m_pBytes + m_size + 1, afterSyncByte, packetSize - 1);
        m_size += packetSize;
    }
    const uint8_t *data() const { return m_pBytes; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    // Hands the block over, to be freed with free(); the buffer is empty after.
    uint8_t *release()
    {
        uint8_t *bytes = m_pBytes;
        m_pBytes = nullptr;
        m_size = m_capacity = 0;
        return bytes;
    }
    void clear() { m_size = 0; }

private:
    void reserve(size_t capacity)
    {
        void *grown = std::realloc(m_pBytes, capacity);
        if (!grown)
            std::abort(); // as g_malloc does: out of memory is not survivable here
        m_pBytes = static_cast<uint8_t *>(grown);
        m_capacity = capacity;
    }

    uint8_t *m_pBytes = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};
