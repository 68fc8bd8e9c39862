#include "t2miencapsulator.h"

#include "plugin/t2micrc.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace {

const size_t tsSize = 188;

bool isNull(const uint8_t *packet)
{
    return ((packet[1] & 0x1F) << 8 | packet[2]) == 0x1FFF;
}

void appendBigEndian(std::vector<uint8_t> &out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(uint8_t(value >> (8 * i)));
}

uint32_t issyValue(int issyBytes, size_t n)
{
    return issyBytes == 2 ? uint32_t(n * 37) & 0x7FFF : 0x800000u | (uint32_t(n * 1237) & 0x3FFFFF);
}

// The data fields' byte stream of one PLP: its user packets as they travel.
struct UnitStream {
    std::vector<uint8_t> bytes;
    std::vector<size_t> starts; // where each unit begins in bytes
};

UnitStream buildUnits(const PlpSettings &plp, const std::vector<uint8_t> &input, std::vector<Encapsulated::Unit> &units)
{
    UnitStream stream;
    size_t deleted = 0;
    uint8_t previousCrc = 0;
    for (size_t i = 0; i * tsSize < input.size(); ++i) {
        const uint8_t *packet = &input[i * tsSize];
        if (plp.npd && isNull(packet) && deleted < 255) {
            ++deleted;
            continue;
        }
        units.push_back({i - deleted, deleted + 1});
        stream.starts.push_back(stream.bytes.size());
        if (plp.highEfficiency) {
            stream.bytes.insert(stream.bytes.end(), packet + 1, packet + tsSize);
        } else {
            stream.bytes.push_back(previousCrc); // the CRC-8 of the previous packet takes the sync byte
            stream.bytes.insert(stream.bytes.end(), packet + 1, packet + tsSize);
            previousCrc = crc8Dvb(packet + 1, tsSize - 1);
            if (plp.issyBytes)
                appendBigEndian(stream.bytes, issyValue(plp.issyBytes, units.size()), plp.issyBytes);
        }
        if (plp.npd)
            stream.bytes.push_back(uint8_t(deleted));
        deleted = 0;
    }
    return stream;
}

std::vector<uint8_t> bbHeader(const PlpSettings &plp, bool multiplePlps, size_t dataBytes, uint32_t syncd, uint32_t issy)
{
    std::vector<uint8_t> header;
    header.push_back(uint8_t(0xC0 | (multiplePlps ? 0 : 0x20) | 0x10 | (plp.issyBytes ? 0x08 : 0) | (plp.npd ? 0x04 : 0)));
    header.push_back(multiplePlps ? plp.plpId : 0);
    if (plp.highEfficiency) {
        bool longIssy = plp.issyBytes == 3;
        appendBigEndian(header, plp.issyBytes ? (longIssy ? issy >> 8 : issy) : 0, 2);
        appendBigEndian(header, uint32_t(dataBytes * 8), 2);
        header.push_back(longIssy ? uint8_t(issy) : 0);
    } else {
        appendBigEndian(header, tsSize * 8, 2);
        appendBigEndian(header, uint32_t(dataBytes * 8), 2);
        header.push_back(0x47);
    }
    appendBigEndian(header, syncd, 2);
    header.push_back(crc8Dvb(header.data(), header.size()) ^ (plp.highEfficiency ? 1 : 0));
    return header;
}

std::vector<uint8_t> t2miPacket(uint8_t type, uint8_t count, const std::vector<uint8_t> &payload, size_t payloadBits)
{
    std::vector<uint8_t> packet{type, count, 0x10, 0};
    appendBigEndian(packet, uint32_t(payloadBits), 2);
    packet.insert(packet.end(), payload.begin(), payload.end());
    appendBigEndian(packet, crc32Mpeg2(packet.data(), packet.size()), 4);
    return packet;
}

} // namespace

Encapsulated encapsulate(const EncapsulatorSettings &settings, const std::vector<std::vector<uint8_t>> &inputs)
{
    Encapsulated result;
    size_t plpCount = settings.plps.size();
    result.units.resize(plpCount);

    // Baseband frames, per PLP.
    std::vector<std::vector<std::vector<uint8_t>>> bbframes(plpCount);
    std::vector<std::vector<size_t>> frameIndices(plpCount);
    for (size_t p = 0; p < plpCount; ++p) {
        const PlpSettings &plp = settings.plps[p];
        UnitStream stream = buildUnits(plp, inputs[p], result.units[p]);
        size_t position = 0, unit = 0;
        for (size_t k = 0; position < stream.bytes.size(); ++k) {
            size_t dataBytes = std::min(plp.dataFieldBytes[k % plp.dataFieldBytes.size()], stream.bytes.size() - position);
            size_t end = position + dataBytes;
            while (unit + 1 < stream.starts.size() && stream.starts[unit + 1] <= position)
                ++unit;
            size_t endUnit = unit;
            while (endUnit < stream.starts.size() && stream.starts[endUnit] < end)
                ++endUnit;
            auto firstStart = std::lower_bound(stream.starts.begin(), stream.starts.end(), position);
            uint32_t syncd = firstStart != stream.starts.end() && *firstStart < end ? uint32_t(*firstStart - position) * 8 : 0xFFFF;
            std::vector<uint8_t> frame = bbHeader(plp, plpCount > 1, dataBytes, syncd, issyValue(plp.issyBytes, k));
            frame.insert(frame.end(), stream.bytes.begin() + long(position), stream.bytes.begin() + long(end));
            frame.insert(frame.end(), (k * 7) % 13, 0); // padding
            frameIndices[p].push_back(result.frames.size());
            result.frames.push_back({p, unit, endUnit});
            bbframes[p].push_back(std::move(frame));
            position = end;
        }
    }

    // T2-MI packets: T2 frames take one baseband frame of each PLP in turn.
    std::vector<uint8_t> t2mi;
    std::vector<size_t> starts;
    uint8_t count = 0;
    auto add = [&](std::vector<uint8_t> packet, long frame) {
        if (settings.damagePacket)
            settings.damagePacket(result.t2miPackets.size(), packet);
        starts.push_back(t2mi.size());
        t2mi.insert(t2mi.end(), packet.begin(), packet.end());
        result.t2miPackets.push_back({frame, SIZE_MAX, 0});
        result.lastT2miPacket = packet;
        ++count;
    };
    for (size_t t2Frame = 0;; ++t2Frame) {
        bool any = false;
        for (size_t p = 0; p < plpCount; ++p)
            any = any || t2Frame < bbframes[p].size();
        if (!any)
            break;
        if (settings.signalling) {
            std::vector<uint8_t> l1(30);
            for (size_t i = 0; i < l1.size(); ++i)
                l1[i] = uint8_t(i * 11 + t2Frame);
            l1.back() &= 0xE0;
            add(t2miPacket(0x10, count, l1, l1.size() * 8 - 5), -1);
        }
        for (size_t p = 0; p < plpCount; ++p) {
            if (t2Frame >= bbframes[p].size())
                continue;
            size_t frame = frameIndices[p][t2Frame];
            std::vector<uint8_t> payload{uint8_t(t2Frame), settings.plps[p].plpId, 0x80};
            std::vector<uint8_t> &bbframe = bbframes[p][t2Frame];
            if (settings.damageFrame)
                settings.damageFrame(frame, bbframe);
            payload.insert(payload.end(), bbframe.begin(), bbframe.end());
            add(t2miPacket(0x00, count, payload, payload.size() * 8), long(frame));
        }
        if (settings.signalling)
            add(t2miPacket(0x20, count, std::vector<uint8_t>(11, uint8_t(t2Frame)), 11 * 8), -1);
    }

    // Data piping into TS packets on the PID.
    size_t position = 0, next = 0, tsIndex = 0, onPid = 0, inPacket = 0;
    uint8_t cc = 0, otherCc = 0;
    while (position < t2mi.size()) {
        if (settings.otherPidEvery && onPid > 0 && onPid % settings.otherPidEvery == 0) {
            std::vector<uint8_t> other(tsSize, uint8_t(onPid));
            other[0] = 0x47, other[1] = 0x01, other[2] = 0x00, other[3] = uint8_t(0x10 | (otherCc++ & 0x0F));
            result.ts.insert(result.ts.end(), other.begin(), other.end());
            ++tsIndex;
        }
        size_t capacity = 184 - ((settings.adaptationEvery && onPid % settings.adaptationEvery == 1) ? 8 : 0);
        while (next < starts.size() && starts[next] < position)
            ++next;
        size_t remaining = t2mi.size() - position;
        bool unitStart = next < starts.size() && starts[next] < position + capacity - 1;
        size_t take = unitStart ? std::min(capacity - 1, remaining)
                                : std::min({capacity, remaining, next < starts.size() ? starts[next] - position : remaining});
        size_t stuffing = 184 - take - (unitStart ? 1 : 0);
        std::vector<uint8_t> packet{0x47, uint8_t((unitStart ? 0x40 : 0) | (settings.pid >> 8)), uint8_t(settings.pid),
                                    uint8_t((stuffing ? 0x30 : 0x10) | cc)};
        cc = (cc + 1) & 0x0F;
        if (stuffing) {
            packet.push_back(uint8_t(stuffing - 1));
            if (stuffing > 1)
                packet.push_back(0);
            packet.insert(packet.end(), stuffing > 2 ? stuffing - 2 : 0, 0xFF);
        }
        if (unitStart)
            packet.push_back(uint8_t(starts[next] - position));
        packet.insert(packet.end(), t2mi.begin() + long(position), t2mi.begin() + long(position + take));
        for (size_t j = inPacket; j < starts.size() && starts[j] < position + take; ++j) {
            if (result.t2miPackets[j].firstTs == SIZE_MAX)
                result.t2miPackets[j].firstTs = tsIndex;
            result.t2miPackets[j].lastTs = tsIndex;
        }
        position += take;
        while (inPacket + 1 < starts.size() && starts[inPacket + 1] <= position)
            ++inPacket;
        result.ts.insert(result.ts.end(), packet.begin(), packet.end());
        ++tsIndex;
        ++onPid;
    }
    return result;
}

std::vector<uint8_t> expectedOutput(const Encapsulated &encapsulated, const std::vector<uint8_t> &input, size_t plp,
                                    const std::set<size_t> &lostFrames)
{
    std::vector<bool> lost(encapsulated.units[plp].size(), false);
    for (size_t f : lostFrames)
        if (encapsulated.frames[f].plp == plp)
            for (size_t u = encapsulated.frames[f].firstUnit; u < encapsulated.frames[f].endUnit; ++u)
                lost[u] = true;
    std::vector<uint8_t> out;
    for (size_t u = 0; u < lost.size(); ++u) {
        if (lost[u])
            continue;
        const Encapsulated::Unit &unit = encapsulated.units[plp][u];
        out.insert(out.end(), input.begin() + long(unit.firstInputPacket * tsSize),
                   input.begin() + long((unit.firstInputPacket + unit.inputPackets) * tsSize));
    }
    return out;
}

std::set<size_t> framesInTsPacket(const Encapsulated &encapsulated, size_t tsIndex)
{
    std::set<size_t> frames;
    for (const Encapsulated::T2miRecord &record : encapsulated.t2miPackets)
        if (record.frame >= 0 && record.firstTs <= tsIndex && tsIndex <= record.lastTs)
            frames.insert(size_t(record.frame));
    return frames;
}

std::vector<uint8_t> makeTransportStream(unsigned seed, size_t count, const std::vector<std::pair<size_t, size_t>> &nullRuns)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> ts;
    uint8_t cc[3] = {};
    for (size_t i = 0; i < count; ++i) {
        size_t nulls = 0;
        for (const auto &run : nullRuns)
            if (run.first == i)
                nulls = run.second;
        for (size_t n = 0; n < nulls; ++n) {
            ts.insert(ts.end(), {0x47, 0x1F, 0xFF, 0x10});
            ts.insert(ts.end(), 184, 0xFF);
        }
        unsigned stream = random() % 3;
        ts.insert(ts.end(), {0x47, 0x01, uint8_t(0x01 + stream), uint8_t(0x10 | (cc[stream]++ & 0x0F))});
        for (int b = 0; b < 184; ++b)
            ts.push_back(uint8_t(random()));
    }
    return ts;
}
