#include "sectionreader.h"

#include "crc32mpeg.h"
#include "sectionfields.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Largest section_length of a private section (EN 300 468, ISO 13818-1).
constexpr size_t maxSectionLength = 4093;
constexpr size_t sectionHeaderSize = 3;

// The sections of one PID being put together from the packets' payloads.
class Assembly {
public:
    explicit Assembly(std::vector<Bytes> *out) : m_pOut(out) {}

    // A packet with a payload: `continuity` is its counter.
    void packet(int continuity, bool unitStart, const uint8_t *payload, size_t size)
    {
        if (m_lastContinuity >= 0) {
            if (continuity == m_lastContinuity)
                return; // a duplicate packet: carries nothing new
            if (continuity != ((m_lastContinuity + 1) & 0x0F))
                lose();
        }
        m_lastContinuity = continuity;
        if (!unitStart) {
            continueSection(payload, size);
            return;
        }
        if (size == 0) {
            lose();
            return;
        }
        const size_t pointer = payload[0];
        if (1 + pointer > size) {
            lose();
            return;
        }
        // The bytes before the pointed-to start end the section in progress.
        continueSection(payload + 1, pointer);
        if (m_inSection)
            lose(); // a new section begins before the old one is complete
        startSections(payload + 1 + pointer, size - 1 - pointer);
    }

    // A packet never arrived (bad sync, error flag, bad lengths).
    void lose()
    {
        m_inSection = false;
        m_pending.clear();
    }

private:
    // Bytes of the section in progress; what follows its end is stuffing.
    void continueSection(const uint8_t *data, size_t size)
    {
        if (m_inSection)
            take(data, size);
    }

    // Sections start one after the other until the payload or stuffing ends.
    void startSections(const uint8_t *data, size_t size)
    {
        size_t at = 0;
        while (at < size && data[at] != tsStuffingByte) {
            m_inSection = true;
            m_pending.clear();
            at += take(data + at, size - at);
            if (m_inSection)
                return; // continues in the next packet
        }
    }

    // Adds to the section in progress what it still needs of `data`;
    // returns how many bytes it took.
    size_t take(const uint8_t *data, size_t size)
    {
        size_t taken = 0;
        if (m_pending.size() < sectionHeaderSize) {
            taken = std::min(sectionHeaderSize - m_pending.size(), size);
            m_pending.insert(m_pending.end(), data, data + taken);
            if (m_pending.size() < sectionHeaderSize)
                return taken;
        }
        const size_t sectionLength = ((m_pending[1] & 0x0F) << 8) | m_pending[2];
        if (sectionLength > maxSectionLength) {
            lose();
            return size;
        }
        const size_t total = sectionHeaderSize + sectionLength;
        const size_t more = std::min(total - m_pending.size(), size - taken);
        m_pending.insert(m_pending.end(), data + taken, data + taken + more);
        taken += more;
        if (m_pending.size() == total)
            finish();
        return taken;
    }

    void finish()
    {
        const bool longForm = sectionSyntaxIndicator(m_pending);
        const bool intact = !longForm || (m_pending.size() >= longSectionHeaderSize + sectionCrcSize &&
                                          crc32Mpeg(m_pending.data(), m_pending.size()) == 0);
        if (intact)
            m_pOut->push_back(m_pending);
        m_pending.clear();
        m_inSection = false;
    }

    std::vector<Bytes> *m_pOut;
    Bytes m_pending;
    bool m_inSection = false;
    int m_lastContinuity = -1;
};

} // namespace

SectionReader::SectionReader(Bytes stream) : m_stream(std::move(stream)) {}

SectionReader SectionReader::fromFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read transport stream " + path);
    return SectionReader(Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
}

std::vector<Bytes> SectionReader::sections(uint16_t pid) const
{
    std::vector<Bytes> complete;
    Assembly assembly(&complete);
    for (size_t at = 0; at + tsPacketSize <= m_stream.size(); at += tsPacketSize) {
        const uint8_t *p = m_stream.data() + at;
        if (p[0] != tsSyncByte || tsTransportError(p)) {
            if (p[0] != tsSyncByte || tsPid(p) == pid)
                assembly.lose();
            continue;
        }
        if (tsPid(p) != pid)
            continue;
        const int control = tsAdaptationFieldControl(p);
        if (control == 0 || control == 2)
            continue; // no payload, and the counter does not advance
        size_t payloadStart = tsHeaderSize;
        if (control == 3) {
            payloadStart += 1 + p[tsHeaderSize];
            if (payloadStart > tsPacketSize) {
                assembly.lose();
                continue;
            }
        }
        assembly.packet(tsContinuityCounter(p), tsPayloadUnitStart(p), p + payloadStart,
                        tsPacketSize - payloadStart);
    }
    return complete;
}

std::optional<Bytes> SectionReader::firstSection(uint16_t pid, uint8_t tableId) const
{
    for (const Bytes &section : sections(pid))
        if (sectionTableId(section) == tableId)
            return section;
    return std::nullopt;
}

std::map<int, Bytes> SectionReader::sectionsByNumber(uint16_t pid, uint8_t tableId) const
{
    std::map<int, Bytes> byNumber;
    for (const Bytes &section : sections(pid))
        if (sectionTableId(section) == tableId && sectionNumber(section) >= 0)
            byNumber.emplace(sectionNumber(section), section);
    return byNumber;
}

std::map<uint16_t, uint16_t> SectionReader::pmtPids() const
{
    std::map<uint16_t, uint16_t> pids;
    if (std::optional<Bytes> pat = firstSection(tsPatPid, tableIdPat))
        for (const PatProgram &program : patPrograms(*pat))
            if (program.programNumber != 0)
                pids.emplace(program.programNumber, program.pid);
    return pids;
}

std::optional<uint16_t> SectionReader::networkPid() const
{
    if (std::optional<Bytes> pat = firstSection(tsPatPid, tableIdPat))
        for (const PatProgram &program : patPrograms(*pat))
            if (program.programNumber == 0)
                return program.pid;
    return std::nullopt;
}
