// The T2-MI decapsulator core on bytes: round trips through the test
// encapsulator, damaged streams, and a real capture.

#include "plugin/t2micrc.h"
#include "plugin/t2midecapsulator.h"
#include "plugin/t2mipacket.h"
#include "t2miencapsulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <string>

namespace {

struct CollectingOutput : T2miOutput {
    std::vector<uint8_t> bytes;
    std::map<T2miEvent, int> events;
    void tsPacket(const uint8_t *packet) override { appendTsPacket(bytes, packet); }
    void event(T2miEvent event) override { ++events[event]; }
};

// Decapsulates in pieces of chunk bytes (the last may be shorter).
CollectingOutput decapsulate(const std::vector<uint8_t> &ts, uint16_t pid, uint8_t plpId, size_t chunk,
                             std::vector<uint8_t> *lastPacket = nullptr)
{
    CollectingOutput out;
    T2miDecapsulator decapsulator(out, pid, plpId);
    for (size_t position = 0; position < ts.size(); position += chunk)
        decapsulator.push(ts.data() + position, std::min(chunk, ts.size() - position));
    if (lastPacket)
        lastPacket->assign(decapsulator.lastT2miPacket(),
                           decapsulator.lastT2miPacket() + decapsulator.lastT2miPacketSize());
    return out;
}

size_t packets(const std::vector<uint8_t> &bytes)
{
    return bytes.size() / 188;
}

PlpSettings plp(uint8_t id, bool hem, int issy, bool npd, std::vector<size_t> dfl)
{
    PlpSettings settings;
    settings.plpId = id;
    settings.highEfficiency = hem;
    settings.issyBytes = issy;
    settings.npd = npd;
    settings.dataFieldBytes = std::move(dfl);
    return settings;
}

const std::vector<std::pair<size_t, size_t>> nullRuns = {{0, 2}, {10, 1}, {40, 300}, {41, 255}, {90, 7}};

uint32_t bitwiseCrc32(const uint8_t *data, size_t size)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i)
        for (int bit = 7; bit >= 0; --bit)
            crc = ((crc >> 31) ^ ((data[i] >> bit) & 1)) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    return crc;
}

TEST(T2miCrc, CheckValuesAndEveryLength)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32Mpeg2(check, sizeof check), 0x0376E6E7u);
    EXPECT_EQ(crc8Dvb(check, sizeof check), 0xBC);
    // Every length and alignment the fast path and the tables split at.
    std::vector<uint8_t> bytes(700);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + (i >> 3));
    for (size_t offset = 0; offset < 4; ++offset)
        for (size_t size = 0; size + offset <= bytes.size(); size += (size < 300 ? 1 : 37)) {
            uint32_t expected = bitwiseCrc32(bytes.data() + offset, size);
            ASSERT_EQ(crc32Mpeg2(bytes.data() + offset, size), expected) << "size " << size << " offset " << offset;
            ASSERT_EQ(crc32Mpeg2Tables(bytes.data() + offset, size), expected) << "size " << size;
        }
}

TEST(T2miCrc, FoldingMatchesTheTablesOnRandomData)
{
    // Random bytes of every length up to 4 KiB, at an odd address too.
    std::mt19937 random(12);
    std::vector<uint8_t> bytes(4096 + 1);
    for (auto &b : bytes)
        b = uint8_t(random());
    for (size_t offset : {0, 1})
        for (size_t size = 0; size + offset <= bytes.size(); ++size)
            ASSERT_EQ(crc32Mpeg2(bytes.data() + offset, size), crc32Mpeg2Tables(bytes.data() + offset, size))
                << "size " << size << " offset " << offset;
    // Which path that was, for whoever reads the test log.
    std::cout << "crc32Mpeg2 " << (crc32Mpeg2Folds() ? "folds with carry-less multiplication" : "uses the tables")
              << "\n";
}

struct RoundTrip {
    const char *name;
    std::vector<PlpSettings> plps;
    size_t chosen;        // index of the PLP to extract
    size_t chunk;         // bytes per push
    size_t adaptationEvery, otherPidEvery;
};

class T2miRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(T2miRoundTrip, GivesBackTheChosenPlpExactly)
{
    const RoundTrip &c = GetParam();
    EncapsulatorSettings settings;
    settings.plps = c.plps;
    settings.adaptationEvery = c.adaptationEvery;
    settings.otherPidEvery = c.otherPidEvery;
    std::vector<std::vector<uint8_t>> inputs;
    for (size_t p = 0; p < c.plps.size(); ++p)
        inputs.push_back(makeTransportStream(unsigned(p + 1), 120, c.plps[p].npd ? nullRuns : decltype(nullRuns){}));
    Encapsulated encapsulated = encapsulate(settings, inputs);

    std::vector<uint8_t> last;
    CollectingOutput out = decapsulate(encapsulated.ts, settings.pid, c.plps[c.chosen].plpId, c.chunk, &last);
    std::vector<uint8_t> expected = inputs[c.chosen];
    ASSERT_EQ(packets(out.bytes), packets(expected));
    EXPECT_TRUE(out.bytes == expected);
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(last, encapsulated.lastT2miPacket);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, T2miRoundTrip,
    ::testing::Values(
        RoundTrip{"NormalMode", {plp(0, false, 0, false, {2000})}, 0, 188 * 7, 0, 0},
        RoundTrip{"NormalIssyShort", {plp(0, false, 2, false, {1500, 777})}, 0, 1316, 0, 0},
        RoundTrip{"NormalIssyLongNpd", {plp(3, false, 3, true, {3000, 190})}, 0, 4096, 3, 0},
        RoundTrip{"NormalNpd", {plp(0, false, 0, true, {1000})}, 0, 1000, 0, 0},
        RoundTrip{"HighEfficiency", {plp(0, true, 0, false, {2000})}, 0, 188, 0, 0},
        RoundTrip{"HighEfficiencyIssyShortNpd", {plp(1, true, 2, true, {900, 2500})}, 0, 333, 0, 4},
        RoundTrip{"HighEfficiencyIssyLong", {plp(0, true, 3, false, {5424})}, 0, 65536, 5, 5},
        RoundTrip{"FramesSmallerThanAPacket", {plp(0, false, 3, true, {100, 50, 190, 1})}, 0, 1, 0, 0},
        RoundTrip{"HighEfficiencySmallFrames", {plp(0, true, 0, true, {60, 187, 188, 30})}, 0, 2000, 2, 0},
        RoundTrip{"TwoPlpsFirst", {plp(0, false, 2, true, {1200}), plp(1, true, 3, false, {800, 3000})}, 0, 1316, 4, 3},
        RoundTrip{"TwoPlpsSecond", {plp(0, false, 2, true, {1200}), plp(1, true, 3, false, {800, 3000})}, 1, 1316, 4, 3}),
    [](const ::testing::TestParamInfo<RoundTrip> &info) { return std::string(info.param.name); });

// Damage: each case spoils one thing; the output must be the input less
// exactly the user packets that the spoiled frames carried.
enum class Damage { T2miCrc, BbHeaderCrc, LostTsPacket, LostTsPacketWithStart, Junk };

struct DamageCase {
    const char *name;
    Damage damage;
    std::vector<PlpSettings> plps;
    size_t target;          // the frame (or T2-MI packet, for L1) damaged
    bool targetIsL1;        // damage the L1 packet before target's T2 frame instead
    T2miEvent expectedEvent;
};

class T2miDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(T2miDamage, LosesOnlyWhatWasTouched)
{
    const DamageCase &c = GetParam();
    EncapsulatorSettings settings;
    settings.plps = c.plps;
    std::vector<std::vector<uint8_t>> inputs;
    for (size_t p = 0; p < c.plps.size(); ++p)
        inputs.push_back(makeTransportStream(unsigned(p + 7), 150, c.plps[p].npd ? nullRuns : decltype(nullRuns){}));
    Encapsulated clean = encapsulate(settings, inputs);

    // The T2-MI packet carrying the target frame (or the L1 before it).
    size_t targetPacket = 0;
    for (size_t j = 0; j < clean.t2miPackets.size(); ++j)
        if (clean.t2miPackets[j].frame == long(c.target))
            targetPacket = c.targetIsL1 ? j - 1 - c.target % c.plps.size() : j;
    ASSERT_TRUE(clean.t2miPackets[targetPacket].frame == (c.targetIsL1 ? -1 : long(c.target)));

    std::set<size_t> lost;
    std::vector<uint8_t> ts;
    switch (c.damage) {
    case Damage::T2miCrc:
        settings.damagePacket = [&](size_t j, std::vector<uint8_t> &packet) {
            if (j == targetPacket)
                packet.back() ^= 0x04;
        };
        ts = encapsulate(settings, inputs).ts;
        break;
    case Damage::BbHeaderCrc:
        settings.damageFrame = [&](size_t f, std::vector<uint8_t> &bbframe) {
            if (f == c.target)
                bbframe[9] ^= 0x10;
        };
        ts = encapsulate(settings, inputs).ts;
        break;
    case Damage::LostTsPacket:
    case Damage::LostTsPacketWithStart:
    case Damage::Junk: {
        const Encapsulated::T2miRecord &record = clean.t2miPackets[targetPacket];
        // Inside the packet, or the TS packet where it ends and the next begins.
        size_t k = c.damage == Damage::LostTsPacketWithStart ? record.lastTs : (record.firstTs + record.lastTs) / 2;
        if (c.damage != Damage::LostTsPacketWithStart) {
            ASSERT_LT(record.firstTs, record.lastTs) << "the target should span TS packets";
        }
        ts = clean.ts;
        if (c.damage == Damage::Junk) {
            ts.insert(ts.begin() + long(k * 188), 61, 0x00);
            for (const Encapsulated::T2miRecord &r : clean.t2miPackets)
                if (r.frame >= 0 && r.firstTs < k && r.lastTs >= k)
                    lost.insert(size_t(r.frame));
        } else {
            ts.erase(ts.begin() + long(k * 188), ts.begin() + long((k + 1) * 188));
            lost = framesInTsPacket(clean, k);
        }
        break;
    }
    }
    if (!c.targetIsL1 && c.damage != Damage::LostTsPacket && c.damage != Damage::LostTsPacketWithStart &&
        c.damage != Damage::Junk)
        lost.insert(c.target);
    if (c.damage == Damage::LostTsPacketWithStart) {
        EXPECT_GE(lost.size() + (c.targetIsL1 ? 1 : 0), 2u) << "the lost TS packet should end one T2-MI packet and start another";
    }

    for (size_t p = 0; p < c.plps.size(); ++p) {
        SCOPED_TRACE("PLP index " + std::to_string(p));
        CollectingOutput out = decapsulate(ts, settings.pid, c.plps[p].plpId, 1316);
        std::vector<uint8_t> expected = expectedOutput(clean, inputs[p], p, lost);
        ASSERT_EQ(packets(out.bytes), packets(expected));
        EXPECT_TRUE(out.bytes == expected);
        // A baseband header is read only by the decapsulator of its PLP.
        if (c.damage != Damage::BbHeaderCrc || clean.frames[c.target].plp == p) {
            EXPECT_GE(out.events[c.expectedEvent], 1);
        }
        EXPECT_EQ(out.events[T2miEvent::T2miCountGap] > 0, c.damage != Damage::BbHeaderCrc);
    }
}

const std::vector<PlpSettings> onePlp = {plp(0, false, 3, true, {2500, 1700})};
const std::vector<PlpSettings> twoPlps = {plp(0, true, 2, false, {2100}), plp(5, false, 0, true, {1800, 2600})};
const std::vector<PlpSettings> smallFrames = {plp(0, true, 0, false, {400, 90, 60, 300})};

INSTANTIATE_TEST_SUITE_P(
    Cases, T2miDamage,
    ::testing::Values(
        DamageCase{"T2miCrc", Damage::T2miCrc, onePlp, 4, false, T2miEvent::T2miCrcError},
        DamageCase{"T2miCrcTwoPlps", Damage::T2miCrc, twoPlps, 7, false, T2miEvent::T2miCrcError},
        DamageCase{"T2miCrcOfL1", Damage::T2miCrc, twoPlps, 6, true, T2miEvent::T2miCrcError},
        DamageCase{"T2miCrcBeforeFrameInsideOnePacket", Damage::T2miCrc, smallFrames, 5, false, T2miEvent::T2miCrcError},
        DamageCase{"BbHeaderCrc", Damage::BbHeaderCrc, onePlp, 3, false, T2miEvent::BbHeaderError},
        DamageCase{"BbHeaderCrcTwoPlps", Damage::BbHeaderCrc, twoPlps, 8, false, T2miEvent::BbHeaderError},
        DamageCase{"LostTsPacket", Damage::LostTsPacket, onePlp, 5, false, T2miEvent::ContinuityGap},
        DamageCase{"LostTsPacketTwoPlps", Damage::LostTsPacket, twoPlps, 9, false, T2miEvent::ContinuityGap},
        DamageCase{"LostTsPacketWithStart", Damage::LostTsPacketWithStart, twoPlps, 4, false, T2miEvent::ContinuityGap},
        DamageCase{"LostTsPacketInL1", Damage::LostTsPacketWithStart, onePlp, 6, true, T2miEvent::ContinuityGap},
        DamageCase{"JunkBetweenTsPackets", Damage::Junk, twoPlps, 6, false, T2miEvent::TsSyncLost}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(T2miCapture, MatchesTheReferenceExtraction)
{
    const std::string capture = Z540_FIXTURES_DIR "/t2mi-pid4096.ts";
    const std::string extracted = Z540_FIXTURES_DIR "/t2mi-pid4096.extracted.ts";
    if (!std::ifstream(capture) || !std::ifstream(extracted))
        GTEST_SKIP() << "fixtures not found: " << capture << " and " << extracted;
    std::vector<uint8_t> input = readFile(capture);
    std::vector<uint8_t> reference = readFile(extracted);
    ASSERT_EQ(reference.size(), 151u * 188);

    for (size_t chunk : {size_t(188), size_t(1), size_t(4096), input.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        std::vector<uint8_t> last;
        CollectingOutput out = decapsulate(input, 4096, 0, chunk, &last);
        ASSERT_EQ(packets(out.bytes), 175u);
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), out.bytes.begin()));
        for (size_t i = 0; i < out.bytes.size(); i += 188)
            EXPECT_EQ(out.bytes[i], 0x47);
        ASSERT_GE(last.size(), T2miPacket::headerSize + T2miPacket::crcSize);
        EXPECT_EQ(last.size(), T2miPacket::sizeFromHeader(last.data()));
        EXPECT_TRUE(T2miPacket(last.data()).crcValid());
    }
    // Another PLP or PID gives nothing.
    EXPECT_TRUE(decapsulate(input, 4096, 1, 188).bytes.empty());
    EXPECT_TRUE(decapsulate(input, 4097, 0, 188).bytes.empty());
}

} // namespace
