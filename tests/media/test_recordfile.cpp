// The recording file: whole packets only, on the disk about once a second
// of its clock and at the close, a refused write closing it, and the tail a
// power cut damaged cut back to the last whole packet.

#include "media/recordfile.h"
#include "pagecache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr size_t packet = RecordFile::packetSize;

// `count` packets, each its sync byte and then bytes that are never zero.
Bytes packets(size_t count)
{
    Bytes bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(RecordFile::syncByte);
        for (size_t j = 1; j < packet; ++j)
            bytes.push_back(static_cast<uint8_t>(1 + (i * 7 + j) % 200));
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
    EXPECT_EQ(contents(), Bytes(c.recording.begin(), c.recording.begin() + c.kept));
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
                               concat(Bytes(10, 0x55), halfPacket()), 104}),
    [](const ::testing::TestParamInfo<TailCase> &info) { return std::string(info.param.name); });

TEST_F(RecordFileTest, NoRecordingIsNothingToCut)
{
    EXPECT_EQ(RecordFile::trimToWholePackets(m_dir + "/none.ts"), -1);
    EXPECT_FALSE(fs::exists(m_dir + "/none.ts"));
}

} // namespace
