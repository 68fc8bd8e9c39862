// The recording file: whole packets only, on the disk about once a second
// of its clock and at the close without holding up those who ask about it,
// a refused write closing it, and the tail a power cut damaged cut back to
// the last whole packet on the stream's own grid.

#include "media/recordfile.h"
#include "pagecache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr size_t packet = RecordFile::packetSize;

// `count` packets, each its sync byte and then bytes that are never zero
// and never a sync byte.
Bytes packets(size_t count)
{
    Bytes bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(RecordFile::syncByte);
        for (size_t j = 1; j < packet; ++j)
            bytes.push_back(static_cast<uint8_t>(1 + (i * 7 + j) % (RecordFile::syncByte - 1)));
    }
    return bytes;
}

Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RecordFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = std::string(Z540_TEST_DIR) + "/recordfile/" + test->name();
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_path = m_dir + "/record.ts";
    }

    Bytes contents() const
    {
        std::ifstream in(m_path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void put(const Bytes &bytes) const
    {
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    long long size() const { return static_cast<long long>(fs::file_size(m_path)); }

    std::string m_dir;
    std::string m_path;
};

TEST_F(RecordFileTest, WhatItWroteIsOnTheDiskAboutOnceASecondAndAtTheClose)
{
    const std::string reason = pagecache::unavailableReason(m_dir);
    if (!reason.empty())
        GTEST_SKIP() << reason;
    long long nowMs = 0;
    RecordFile file([&] { return nowMs; });
    ASSERT_TRUE(file.open(m_path));
    const Bytes second = packets(700); // some 130 KB a second
    const Bytes tenth(second.begin(), second.begin() + 70 * packet);
    // A tenth of a second at a time: the first second stays in memory...
    for (int i = 0; i < 9; ++i) {
        nowMs += 100;
        ASSERT_TRUE(file.write(tenth.data(), tenth.size()));
    }
    EXPECT_GT(pagecache::dirtyPages(m_path, 0, size()), 0);
    EXPECT_EQ(file.syncs(), 0);
    // ...until a write finds it a second old: then all of it is on the disk.
    nowMs += 100;
    ASSERT_TRUE(file.write(tenth.data(), tenth.size()));
    EXPECT_EQ(pagecache::dirtyPages(m_path, 0, size()), 0);
    EXPECT_EQ(file.syncs(), 1);
    // What follows waits for the next second, or for the close.
    nowMs += 500;
    ASSERT_TRUE(file.write(second.data(), second.size()));
    EXPECT_GT(pagecache::dirtyPages(m_path, 0, size()), 0);
    file.close();
    EXPECT_EQ(pagecache::dirtyPages(m_path, 0, size()), 0);
    EXPECT_EQ(size(), static_cast<long long>(10 * tenth.size() + second.size()));
}

TEST_F(RecordFileTest, OnlyWholePacketsReachTheFile)
{
    long long nowMs = 0;
    RecordFile file([&] { return nowMs; });
    const Bytes stream = packets(20);
    // Pieces that end anywhere in a packet, as a device delivers them.
    const std::vector<size_t> pieces = {100, 300, 88, 1000, 3, 1};
    ASSERT_TRUE(file.open(m_path));
    size_t sent = 0;
    for (size_t piece : pieces) {
        ASSERT_TRUE(file.write(stream.data() + sent, piece));
        sent += piece;
        nowMs += 400;
        EXPECT_EQ(size(), static_cast<long long>(sent / packet * packet)) << "after " << sent << " bytes";
    }
    file.close();
    EXPECT_EQ(contents(), Bytes(stream.begin(), stream.begin() + sent / packet * packet))
        << "the start of the packet that never ended is dropped";
    EXPECT_FALSE(file.isOpen());

    ASSERT_TRUE(file.open(m_path));
    EXPECT_EQ(size(), 0) << "every opening starts the file afresh";
}

TEST_F(RecordFileTest, AWriteTheDeviceRefusesClosesTheFileAndSaysWhy)
{
    RecordFile file;
    ASSERT_TRUE(file.open("/dev/full"));
    const Bytes stream = packets(10);
    EXPECT_FALSE(file.write(stream.data(), stream.size()));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.error(), "/dev/full: No space left on device");
    EXPECT_FALSE(file.write(stream.data(), stream.size())) << "nothing is written after the refusal";

    EXPECT_FALSE(file.open(m_dir + "/missing/record.ts"));
    EXPECT_EQ(file.error(), m_dir + "/missing/record.ts: No such file or directory");
}

// A recording as a power cut leaves it, and what is kept of it.
struct TailCase {
    const char *name;
    Bytes recording;
    size_t kept;
};

void PrintTo(const TailCase &c, std::ostream *out) { *out << c.name; }

class DamagedTail : public RecordFileTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(DamagedTail, IsCutBackToTheLastWholePacket)
{
    const TailCase &c = GetParam();
    put(c.recording);
    EXPECT_EQ(RecordFile::trimToWholePackets(m_path), static_cast<long long>(c.kept));
    EXPECT_TRUE(contents() == Bytes(c.recording.begin(), c.recording.begin() + static_cast<long>(c.kept)))
        << "the file is not the recording's first " << c.kept << " bytes";
}

// Zeros from the first 4 KiB block after `bytes` to `blocks` blocks later:
// blocks the card never received.
Bytes zeroBlocksAfter(const Bytes &bytes, size_t blocks)
{
    const size_t end = (bytes.size() / 4096 + blocks) * 4096;
    Bytes padded = bytes;
    padded.resize(end, 0);
    return padded;
}

Bytes halfPacket()
{
    Bytes bytes = packets(1);
    bytes.resize(packet / 2);
    return bytes;
}

// The last packet of `bytes` ends in `count` zero bytes.
Bytes endingInZeros(Bytes bytes, size_t count)
{
    std::fill(bytes.end() - static_cast<long>(count), bytes.end(), 0);
    return bytes;
}

// 7000 packets of which packet 1000 lost 100 of its bytes, as a
// demodulator that locks again loses them: every later packet is off the
// grid of the first.
Bytes slippedAtPacket1000Of7000()
{
    Bytes bytes = packets(7000);
    const auto lost = bytes.begin() + static_cast<long>(1000 * packet + 50);
    bytes.erase(lost, lost + 100);
    return bytes;
}

// A datagram of 1315 bytes from another sender between the stream's
// datagrams: not whole packets.
Bytes withAForeignDatagram()
{
    return concat(concat(packets(300), Bytes(1315, 0x55)), packets(400));
}

// Half a packet after `bytes` whose last two whole packets (or its only
// one) hold a sync byte where the half packet ends: a grid of three
// packets, or of all back to the file's start, is none.
Bytes syncBytesWhereTheTornPacketEnds(const Bytes &bytes)
{
    Bytes torn = concat(bytes, halfPacket());
    for (size_t back = 1; back <= 2 && back * packet <= torn.size(); ++back)
        torn[torn.size() - back * packet] = RecordFile::syncByte;
    return torn;
}

INSTANTIATE_TEST_SUITE_P(
    RecordFile, DamagedTail,
    ::testing::Values(TailCase{"WholePacketsStayWhole", packets(50), 50 * packet},
                      TailCase{"EmptyStaysEmpty", {}, 0},
                      TailCase{"HalfAPacketIsCut", concat(packets(50), halfPacket()), 50 * packet},
                      TailCase{"ZeroBlocksAfterHalfAPacketAreCut", zeroBlocksAfter(concat(packets(50), halfPacket()), 3),
                               50 * packet},
                      // 188 blocks of 4 KiB are 4096 packets: the zeros end
                      // where a packet ends.
                      TailCase{"ZeroBlocksEndingWithAPacketAreCut", zeroBlocksAfter(packets(4000), 188 - 183),
                               4000 * packet},
                      TailCase{"ZerosFromABlockInsideTheLastPacketAreCut",
                               endingInZeros(packets(22), 22 * packet - 4096), 21 * packet},
                      TailCase{"AFewZerosEndingAWholePacketStay", endingInZeros(packets(50), 5), 50 * packet},
                      TailCase{"GarbageAfterTheLastSyncByteIsCut",
                               concat(packets(50), Bytes(3 * packet, 0x55)), 50 * packet},
                      TailCase{"AFileThatDoesNotBeginWithAPacketIsLeftAlone",
                               concat(Bytes(10, 0x55), halfPacket()), 104},
                      TailCase{"ASlipAtPacket1000Of7000CostsNothing", slippedAtPacket1000Of7000(),
                               7000 * packet - 100},
                      TailCase{"AForeignDatagramCostsNothing", withAForeignDatagram(), 700 * packet + 1315},
                      TailCase{"ASlipThenHalfAPacketLosesTheHalfPacketOnly",
                               concat(slippedAtPacket1000Of7000(), halfPacket()), 7000 * packet - 100},
                      TailCase{"ASlipThenZeroBlocksLosesTheZerosOnly",
                               zeroBlocksAfter(concat(withAForeignDatagram(), halfPacket()), 3),
                               700 * packet + 1315},
                      TailCase{"ASlipThenGarbageLosesTheGarbageOnly",
                               concat(withAForeignDatagram(), Bytes(3 * packet, 0x55)), 700 * packet + 1315},
                      TailCase{"SyncBytesInTheLastPacketsPayloadDoNotKeepATornTail",
                               syncBytesWhereTheTornPacketEnds(packets(50)), 50 * packet},
                      TailCase{"ASyncByteInTheOnlyWholePacketDoesNotKeepATornTail",
                               syncBytesWhereTheTornPacketEnds(packets(1)), packet}),
    [](const ::testing::TestParamInfo<TailCase> &info) { return std::string(info.param.name); });

// After a slip in the stream, the bytes held back for a packet's rest are
// on the stream's grid no longer: the close keeps the last packet the
// stream finished and drops the start of one it did not.
TEST_F(RecordFileTest, AfterASlipTheCloseKeepsTheStreamsLastWholePacket)
{
    const struct {
        const char *name;
        Bytes stream;
        size_t kept;
    } cases[] = {
        {"ending in a whole packet", withAForeignDatagram(), 700 * packet + 1315},
        {"ending in half a packet", concat(withAForeignDatagram(), halfPacket()), 700 * packet + 1315},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        long long nowMs = 0;
        RecordFile file([&] { return nowMs; });
        ASSERT_TRUE(file.open(m_path));
        // In datagrams of seven packets, as the network brings them.
        for (size_t at = 0; at < c.stream.size(); at += 7 * packet, nowMs += 5)
            ASSERT_TRUE(file.write(c.stream.data() + at, std::min(7 * packet, c.stream.size() - at)));
        file.close();
        const Bytes kept = contents();
        EXPECT_EQ(kept.size(), c.kept);
        EXPECT_TRUE(kept == Bytes(c.stream.begin(), c.stream.begin() + static_cast<long>(c.kept)));
    }
}

// A sync that takes as long as the card makes it: held until the test
// lets it go (bounded, so that a failing test ends).
class HeldSync {
public:
    int operator()(int fd)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_syncing = true;
        m_changed.notify_all();
        m_changed.wait_for(guard, bound, [&] { return m_released; });
        return fdatasync(fd);
    }
    bool waitUntilSyncing()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, bound, [&] { return m_syncing; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

    static constexpr std::chrono::seconds bound{10};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_syncing = false;
    bool m_released = false;
};

// The command thread asks whether a recording is being made while the
// streaming thread waits for the card to take the last second.
TEST_F(RecordFileTest, AQueryDoesNotWaitForTheCardsSync)
{
    HeldSync sync;
    long long nowMs = 0;
    RecordFile file([&] { return nowMs; }, RecordFile::syncIntervalMs, [&](int fd) { return sync(fd); });
    ASSERT_TRUE(file.open(m_path));
    const Bytes stream = packets(10);
    nowMs += RecordFile::syncIntervalMs; // the write finds the file a second old
    std::thread streaming([&] { EXPECT_TRUE(file.write(stream.data(), stream.size())); });
    const bool syncing = sync.waitUntilSyncing();

    struct Answers {
        bool open;
        std::string error;
        int syncs;
    };
    std::future<Answers> query =
        std::async(std::launch::async, [&] { return Answers{file.isOpen(), file.error(), file.syncs()}; });
    const bool answered = query.wait_for(HeldSync::bound) == std::future_status::ready;
    sync.release();
    streaming.join();

    ASSERT_TRUE(syncing) << "the write never synced";
    EXPECT_TRUE(answered) << "the query waited for the sync";
    const Answers answers = query.get();
    EXPECT_TRUE(answers.open);
    EXPECT_EQ(answers.error, "");
    EXPECT_EQ(answers.syncs, 0) << "the sync had not ended";
    EXPECT_EQ(file.syncs(), 1);
}

TEST_F(RecordFileTest, NoRecordingIsNothingToCut)
{
    EXPECT_EQ(RecordFile::trimToWholePackets(m_dir + "/none.ts"), -1);
    EXPECT_FALSE(fs::exists(m_dir + "/none.ts"));
}

} // namespace
