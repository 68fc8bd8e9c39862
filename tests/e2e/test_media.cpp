// The media pipeline on the virtual board: scanning the recording, the
// table queries, the recorder and the export, the life of sources and
// engines. Expected sections come from the test's own section reader over
// the stream the test made, never from the daemon.

#include "ffmpegstreams.h"
#include "fifoends.h"
#include "loopedstream.h"
#include "pagecache.h"
#include "sectionfields.h"
#include "sectionreader.h"
#include "tsbuilder.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Path as the daemon sees it. Tests pass it through board.path() when they open the same file from
// their own side.
const std::string recording = "/run/media/mmcblk1p1/record.ts";
const std::string exportDevice = "/dev/xillybus_write_8";
const std::string pcieReadDevice = "/dev/xillybus_read_32";

// Built from the iterator range, so zero bytes inside a section survive and a reply can be
// compared byte for byte.
std::string text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes fileBytes(const std::string &path)
{
    std::string content = readFile(path);
    return Bytes(content.begin(), content.end());
}



// Two services with ids 5 and 9, plus a NIT. Callers look the NIT's PID up through the PAT of the
// generated stream instead of assuming one.
FfmpegStreams::Description twoProgramsWithNit()
{
    FfmpegStreams::Description description;
    FfmpegStreams::Program first;
    first.serviceId = 5;
    first.serviceName = "First";
    FfmpegStreams::Program second;
    second.serviceId = 9;
    second.serviceName = "Second";
    description.programs = {first, second};
    description.nit = true;
    return description;
}

// GTEST_SKIP returns from the enclosing function, so this works only directly in a test body, not
// in a helper. The expansion is an if without braces, finished by the semicolon at the place of
// use.
#define SKIP_WITHOUT_FFMPEG()                                                                                          \
    if (!FfmpegStreams::unavailableReason().empty())                                                                   \
    GTEST_SKIP() << FfmpegStreams::unavailableReason()

TEST(Recorder, ScanOfTheRecordingGivesItsTables)
{
    SKIP_WITHOUT_FFMPEG();
    // The FfmpegStreams temporary is gone after this statement while the path is still read
    // further down, so the generated file must not depend on that object's lifetime.
    const std::string stream = FfmpegStreams().stream(twoProgramsWithNit());
    const SectionReader reader = SectionReader::fromFile(stream);
    // value() throws when the stream has no such section, so a bad input stream ends the test
    // here, before a board is started.
    const Bytes sdt = reader.firstSection(tsSdtPid, tableIdSdtActual).value();
    const std::optional<uint16_t> nitPid = reader.networkPid();
    ASSERT_TRUE(nitPid.has_value()) << "the stream names a NIT in its PAT";
    const Bytes nit = reader.firstSection(*nitPid, tableIdNitActual).value();

    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.silence("videostatus?\n"), "") << "no source yet";
    EXPECT_EQ(board.ask("PVR_reclist\n"), "reclist file:0 Bytes");
    board.writeBoardFile(recording, fileBytes(stream));
    EXPECT_EQ(board.ask("PVR_reclist\n"), "reclist file:" + std::to_string(fileBytes(stream).size()) + " Bytes");

    EXPECT_EQ(board.silence("PVR_scan\n"), "");
    // "PVR_scan" gives no answer and the scan goes on in the background, so the first query is
    // repeated until the table is there. After that a single ask must do.
    EXPECT_EQ(askUntilAnswered(board, "streaminfo?\n"), "<SDT>" + text(sdt));
    EXPECT_EQ(board.ask("streaminfo?\n"), "<SDT>" + text(sdt)) << "the same bytes again, no doubled prefix";
    EXPECT_EQ(askUntilAnswered(board, "getnit?\n"), text(nit));
    EXPECT_EQ(board.silence("getpmt?\n"), "") << "no program has been played: the engine holds program 0";
    EXPECT_TRUE(eventually([&] { return board.ask("videostatus?\n") == "stopped"; }))
        << "the file source ends";
}

TEST(Recorder, ScanOfACapturedBroadcastKeepsTheActualTablesOnly)
{
    const std::string fixture = std::string(Z540_FIXTURES_DIR) + "/dvb-5prog-sdt-nit.ts";
    if (!std::filesystem::exists(fixture))
        GTEST_SKIP() << "no captured stream at " << fixture;
    const SectionReader reader = SectionReader::fromFile(fixture);
    const Bytes sdt = reader.firstSection(tsSdtPid, tableIdSdtActual).value();
    const Bytes nit = reader.firstSection(0x10, tableIdNitActual).value();
    // The two sizes pin the captured stream: if the fixture were exchanged, or the reader picked
    // another section, the test would stop here and not at a confusing mismatch of replies.
    ASSERT_EQ(sdt.size(), 115u);
    ASSERT_EQ(nit.size(), 635u);

    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.writeBoardFile(recording, fileBytes(fixture));
    EXPECT_EQ(board.silence("PVR_scan\n"), "");
    // Waiting for the end of the file first means the whole capture, SDT-other sections included,
    // has gone through before the tables are asked for. A table wrongly replaced late in the
    // stream would show.
    ASSERT_TRUE(eventually([&] { return board.ask("videostatus?\n") == "stopped"; }, 15000));
    EXPECT_EQ(board.ask("streaminfo?\n"), "<SDT>" + text(sdt)) << "the SDT-other sections are not taken";
    EXPECT_EQ(board.ask("getnit?\n"), text(nit));
}

// Hand-built streams for the table store's rules.
struct TableCase {
    // Also becomes the test's name through the generator below, so it has to be unique in the
    // suite and made of letters and digits.
    const char *name;
    std::vector<Bytes> nitSections; // on PID 0x10, in this order
    std::vector<Bytes> sdtSections; // on PID 0x11, in this order
    // An empty reply here or in sdtReply means that the daemon must stay silent, not that it
    // answers an empty line.
    std::string nitReply;
    std::string sdtReply;
};

// GoogleTest finds this by the argument's type and prints the case's name in messages in place of
// a dump of the struct.
void PrintTo(const TableCase &c, std::ostream *out) { *out << c.name; }

// The section number also goes into the network name ("Net0", "Net1"), so sections differ in
// content as well as in header and a wrong order or choice shows in the reply.
Bytes nitSection(uint8_t tableId, uint8_t number, uint8_t last)
{
    return TsBuilder::nit(tableId, 0x3001, "Net" + std::to_string(number), {{0x0001, 0x3001}}, number, last);
}

Bytes sdtSection(uint8_t tableId, uint16_t transportStream, const std::string &name)
{
    return TsBuilder::sdt(tableId, transportStream, 0x3001, {{0x0101, 0x01, "Provider", name}});
}

// These three claim a table of sections 0 to 2. The cases below never send all three, so they
// check what is answered for an incomplete table.
const Bytes nit0 = nitSection(tableIdNitActual, 0, 2);
const Bytes nit1 = nitSection(tableIdNitActual, 1, 2);
const Bytes nit2 = nitSection(tableIdNitActual, 2, 2);
const Bytes nitOther = nitSection(tableIdNitOther, 0, 0);
const Bytes sdtActual = sdtSection(tableIdSdtActual, 0x0001, "Actual");
const Bytes sdtOther = sdtSection(tableIdSdtOther, 0x0002, "Other");

class TableStore : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableStore, KeepsWhatTheRulesSay)
{
    const TableCase &c = GetParam();
    TsBuilder builder;
    // Program 0 in the PAT is the entry for the network PID, here 0x10; program 0x0101 has its PMT
    // on PID 0x100. The PAT and PMT come first, ahead of the sections under test.
    builder.addSection(tsPatPid, TsBuilder::pat(0x0001, {{0, 0x10}, {0x0101, 0x100}}));
    builder.addSection(0x100, TsBuilder::pmt(0x0101, 0x101, {{0x02, 0x101}}));
    builder.addSections(0x10, c.nitSections);
    builder.addSections(tsSdtPid, c.sdtSections);

    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.writeBoardFile(recording, builder.bytes());
    EXPECT_EQ(board.silence("PVR_scan\n"), "");
    // The queries wait for the source to stop. Asked earlier, an empty reply could just mean that
    // the section had not been read yet, and the cases that expect silence would prove nothing.
    ASSERT_TRUE(eventually([&] { return board.ask("videostatus?\n") == "stopped"; }));
    // Where silence is expected the last argument drops from 8000 to 300, because silence can only
    // be established by waiting the time out.
    EXPECT_EQ(board.ask("getnit?\n", 200, c.nitReply.empty() ? 300 : 8000), c.nitReply);
    EXPECT_EQ(board.ask("streaminfo?\n", 200, c.sdtReply.empty() ? 300 : 8000), c.sdtReply);
}

// The first case sends section 1 before section 0 and expects 0 then 1. With 0 and 2 sent, joining
// stops at the missing 1, so only nit0 is answered. In the last case both sections have number 0
// but differ in their last section number (2 against 0), so their bytes tell which one was kept.
INSTANTIATE_TEST_SUITE_P(
    Rules, TableStore,
    ::testing::Values(TableCase{"NitJoinedInSectionOrder", {nit1, nit0}, {sdtActual}, text(nit0) + text(nit1),
                                "<SDT>" + text(sdtActual)},
                      TableCase{"NitStopsAtTheFirstMissingNumber", {nit0, nit2}, {sdtActual}, text(nit0),
                                "<SDT>" + text(sdtActual)},
                      TableCase{"OtherNetworkAndOtherStreamIgnored", {nitOther}, {sdtOther}, "", ""},
                      TableCase{"ActualAfterOtherTaken", {nitOther, nit0}, {sdtOther, sdtActual}, text(nit0),
                                "<SDT>" + text(sdtActual)},
                      TableCase{"RepeatedNitSectionKeepsTheFirst", {nit0, nitSection(tableIdNitActual, 0, 0)},
                                {sdtActual}, text(nit0), "<SDT>" + text(sdtActual)}),
    [](const ::testing::TestParamInfo<TableCase> &info) { return info.param.name; });

TEST(Recorder, ExportWritesTheRecordingToTheDevice)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    Bytes content;
    // 3172 bytes are three chunks of 1024 and a rest of 100, so the short last chunk is covered.
    // The term i / 256 shifts the pattern from block to block: byte 0 is 0, byte 256 is 1 and byte
    // 1024 is 4. A chunk lost, repeated or swapped therefore changes the result.
    for (int i = 0; i < 1024 * 3 + 100; ++i)
        content.push_back(static_cast<uint8_t>(i * 7 + i / 256));
    board.writeBoardFile(recording, content);
    board.makeFifo(exportDevice);

    Bytes drained;
    // The reading end is opened before the command is sent, so the daemon finds a reader when it
    // opens the FIFO for writing.
    const int fd = fifoends::openReader(board.path(exportDevice));
    ASSERT_NE(fd, -1);
    // The thread writes `drained` and the test reads it only after join(), which is what makes the
    // unlocked access correct.
    std::thread drain([&] {
        drained = fifoends::readToEnd(fd, 20000);
        close(fd);
    });
    // Between the start of the thread and join() use EXPECT, not ASSERT: an early return would
    // destroy a joinable std::thread and terminate the whole test program.
    EXPECT_EQ(board.ask("PVR_export\n"), "PVR_export_ok\n");
    drain.join();
    EXPECT_EQ(drained, content);
    const std::string log = board.daemonStderr();
    // After the first chunk 3172 - 1024 = 2148 bytes remain, and that is the number logged. The
    // export takes four chunks, fewer than 100, so the next check finds the first and the last
    // progress line to be the same one.
    EXPECT_NE(log.find("Export remaining= " + std::to_string(content.size() - 1024)), std::string::npos) << log;
    EXPECT_EQ(log.find("Export remaining="), log.rfind("Export remaining=")) << "one progress line per 100 chunks";
}

TEST(Recorder, ExportToAStalledDeviceTimesOutAndTheDaemonGoesOn)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.writeBoardFile(recording, Bytes(1024 * 1024, 0x47)); // more than a FIFO holds
    board.makeFifo(exportDevice);
    // A reader that opens the device and never reads.
    int stalled = open(board.path(exportDevice).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(stalled, -1);

    // The answer is the same as for an export that works. The timeout is reported on the daemon's
    // stderr alone, which is why the next check looks there.
    EXPECT_EQ(board.ask("PVR_export\n"), "PVR_export_ok\n");
    EXPECT_TRUE(eventually([&] { return board.daemonStderr().find("TIMEOUT Uart_Export") != std::string::npos; },
                           15000));
    // An ordinary query after the timeout shows that the command loop still serves the port. The
    // stalled reader stays open until then, so the daemon is not helped by a closed pipe.
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n");
    close(stalled);
}

TEST(Recorder, ExportWithoutRecordingOnlyAnswers)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.makeFifo(exportDevice);
    // With no recording file the command is still answered with the ok text, so that text does not
    // tell a client that anything was written.
    EXPECT_EQ(board.ask("PVR_export\n", 1500), "PVR_export_ok\n");
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n");
}

TEST(Recorder, RecordsThePcieStreamWhenNoSourceIsActive)
{
    SKIP_WITHOUT_FFMPEG();
    const Bytes stream = fileBytes(FfmpegStreams().stream(twoProgramsWithNit()));
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.makeFifo("/dev/xillybus_read_32");
    // Only the directory is made, not the file. Without it the daemon refuses to record, as
    // RecordingIntoAMissingDirectoryStartsNothing checks.
    std::filesystem::create_directories(std::filesystem::path(board.path(recording)).parent_path());

    EXPECT_EQ(board.silence("PVR_record\n"), "");
    {
        // Opening the writer waits up to 10 s for the daemon to open its reading end, so success
        // here also shows that "PVR_record" reached the device.
        const int fpga = fifoends::openWriter(board.path("/dev/xillybus_read_32"), 10000);
        ASSERT_NE(fpga, -1) << "the daemon never opened the PCIe read device";
        EXPECT_TRUE(fifoends::writeAll(fpga, stream, 20000));
        close(fpga); // the writer closes: the stream ends
    }
    EXPECT_TRUE(eventually([&] { return board.ask("videostatus?\n") == "stopped"; }));
    EXPECT_EQ(fileBytes(board.path(recording)), stream);
    EXPECT_NE(board.daemonStderr().find("pciesource Construct"), std::string::npos);
}

TEST(Recorder, RecordingIntoAMissingDirectoryStartsNothing)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    // The device exists and the recording's directory does not, so the refusal can only come from
    // the missing directory.
    board.makeFifo("/dev/xillybus_read_32");
    board.debugSerial(300);
    EXPECT_EQ(board.silence("PVR_record\n"), "");
    EXPECT_TRUE(eventually([&] { return board.debugSerial(0).find("ERROR: cannot record") != std::string::npos; }));
    EXPECT_EQ(board.silence("videostatus?\n"), "") << "no source was made for a recording that cannot be written";
    EXPECT_EQ(board.daemonStderr().find("pciesource"), std::string::npos);
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n");
}

// A recording of `packets` whole packets (a PAT, then null packets).
Bytes wholePackets(int packets)
{
    TsBuilder stream;
    stream.addSection(tsPatPid, TsBuilder::pat(1, {{1, 0x100}}));
    // The packets the PAT took are subtracted, so the total is exact: 300 gives 300 * 188 = 56400
    // bytes. `packets` must be at least the PAT's own count.
    stream.addNullPackets(packets - static_cast<int>(stream.packetCount()));
    return stream.bytes();
}

// `whole` as a power cut leaves it: half a packet more, then zeros up to
// two blocks of 4 KiB after the next block boundary, blocks the card
// never received.
Bytes cutByAPowerCut(const Bytes &whole)
{
    Bytes damaged = whole;
    // 94 is half of a 188-byte packet, so `whole` must hold at least that much.
    damaged.insert(damaged.end(), whole.begin(), whole.begin() + 94);
    // For 300 packets: 56400 + 94 = 56494, divided by 4096 is 13, and (13 + 3) * 4096 = 65536.
    // That is the next boundary, 57344, plus two blocks of zeros.
    damaged.resize((damaged.size() / 4096 + 3) * 4096, 0);
    return damaged;
}

// A command that reads the recording, and what it shows of it.
struct ReadingCase {
    const char *name;
    // Called with the damaged file already in place; `whole` is what must be left of it. An ASSERT
    // inside returns from this function only, and the test goes on to its check of the file.
    std::function<void(VirtualBoard &, const Bytes &whole)> readAndCheck;
};

void PrintTo(const ReadingCase &c, std::ostream *out) { *out << c.name; }

class DamagedRecording : public ::testing::TestWithParam<ReadingCase> {};

// Every case starts its own board and sends a different command first, so each command has to do
// the cutting by itself and cannot profit from another one.
TEST_P(DamagedRecording, IsCutBackToItsLastWholePacketBeforeItIsRead)
{
    const Bytes whole = wholePackets(300);
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.writeBoardFile(recording, cutByAPowerCut(whole));
    GetParam().readAndCheck(board, whole);
    // The file itself must have been shortened. A command that merely skipped the damaged tail
    // while reading would pass its own check and fail this one.
    EXPECT_EQ(fileBytes(board.path(recording)), whole);
}

INSTANTIATE_TEST_SUITE_P(
    Recorder, DamagedRecording,
    ::testing::Values(
        ReadingCase{"Reclist",
                    [](VirtualBoard &board, const Bytes &whole) {
                        // Expects the 56400 bytes of the whole packets, not the 65536 that were
                        // put on the card.
                        EXPECT_EQ(board.ask("PVR_reclist\n"), "reclist file:" + std::to_string(whole.size()) + " Bytes");
                    }},
        ReadingCase{"Scan",
                    [](VirtualBoard &board, const Bytes &) {
                        EXPECT_EQ(board.silence("PVR_scan\n"), "");
                        EXPECT_TRUE(eventually([&] { return board.ask("videostatus?\n") == "stopped"; }))
                            << "the scan reads the recording to its end";
                    }},
        ReadingCase{"Export",
                    [](VirtualBoard &board, const Bytes &whole) {
                        board.makeFifo(exportDevice);
                        const int fd = fifoends::openReader(board.path(exportDevice));
                        ASSERT_NE(fd, -1);
                        Bytes drained;
                        std::thread drain([&] {
                            drained = fifoends::readToEnd(fd, 20000);
                            close(fd);
                        });
                        EXPECT_EQ(board.ask("PVR_export\n"), "PVR_export_ok\n");
                        drain.join();
                        EXPECT_EQ(drained, whole) << "the FPGA gets the whole packets only";
                    }}),
    [](const ::testing::TestParamInfo<ReadingCase> &info) { return std::string(info.param.name); });

// Bytes written to a file of the board's work folder; its path.
std::string workFile(const VirtualBoard &board, const std::string &name, const Bytes &bytes)
{
    const std::string path = board.workDir() + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is handed to another process.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A datagram that is not whole packets, from another sender on the
// stream's address, costs the recording nothing: it keeps every byte that
// came, the stranger's too, through "PVR_stop" and "PVR_reclist".
TEST(Recorder, AForeignDatagramInTheStreamCostsTheRecordingNothing)
{
    // Seven packets of 188 bytes, 1316 bytes in all.
    constexpr size_t datagram = 7 * tsPacketSize;
    constexpr int datagrams = 1200;  // 6 s at 200 a second
    constexpr int foreignAfter = 600; // 3 s in: the recording has begun by then, on a busy machine too
    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    std::filesystem::create_directories(std::filesystem::path(board.path(recording)).parent_path());
    // Packets each of its own contents, so that where the recording
    // begins in the stream can be found.
    TsBuilder builder;
    // 8400 sections, numbered by i. The number fits into 16 bits without wrapping, so no two of
    // them are alike and a search for recorded bytes can match at one place only.
    for (int i = 0; i < datagrams * 7; ++i)
        builder.addSection(0x100, TsBuilder::longSection(0x80, static_cast<uint16_t>(i), 0, 0, 0, Bytes(40, 0xA5)));
    const Bytes stream = builder.bytes();
    // One byte short of a regular datagram: six packets' worth and 187 bytes. Everything after it
    // in the recording is thereby out of step with the 188-byte grid.
    const Bytes foreign(1315, 0x55);
    // The bytes in the order the sender puts them on the wire: 600 datagrams (789600 bytes), the
    // foreign one, then the other 600.
    Bytes sent(stream.begin(), stream.begin() + foreignAfter * datagram);
    sent.insert(sent.end(), foreign.begin(), foreign.end());
    sent.insert(sent.end(), stream.begin() + foreignAfter * datagram, stream.end());

    // Address, source and recording are set up before the sender starts. Some datagrams may still
    // pass before the first one is recorded, so the beginning is searched for and not assumed.
    EXPECT_EQ(board.silence("server=UDP 239.10.3.1 5000\n"), "");
    EXPECT_EQ(board.silence("scancur\n"), "");
    EXPECT_EQ(board.silence("PVR_record\n"), "");
    board.startInPeer(Z540_TSSEND, {"--rate", "200", "--iface", "peer0", "--foreign", workFile(board, "foreign", foreign),
                                    "--foreign-after", std::to_string(foreignAfter),
                                    workFile(board, "stream.ts", stream), "239.10.3.1:5000"});
    // The recording begins with a datagram of the stream.
    const std::string file = board.path(recording);
    // Set by the lambda below. If the recorded start is nowhere in `sent`, std::search returns the
    // end and `begin` becomes sent.size(), which the ASSERT_LT then rejects.
    size_t begin = std::string::npos;
    ASSERT_TRUE(eventually([&] {
        const Bytes first = fileBytes(file);
        if (first.size() < datagram)
            return false;
        begin = static_cast<size_t>(std::search(sent.begin(), sent.end(), first.begin(), first.begin() + datagram) -
                                    sent.begin());
        return true;
    }));
    ASSERT_LT(begin, static_cast<size_t>(foreignAfter) * datagram) << "the recording began after the foreign datagram";
    const Bytes came(sent.begin() + static_cast<long>(begin), sent.end());
    // All of it has come but the start of a packet, held back for its rest.
    ASSERT_TRUE(eventually(
        [&] {
            // The error_code overload keeps a file that does not exist yet from throwing; the poll
            // just tries again. The size wanted is rounded down to whole packets: if the recording
            // began with the very first datagram, 1580515 bytes came, 8406 packets make 1580328,
            // and 187 bytes are held back.
            std::error_code error;
            return std::filesystem::file_size(file, error) == came.size() / tsPacketSize * tsPacketSize && !error;
        },
        20000))
        << fileBytes(file).size() << " bytes recorded of " << came.size();

    EXPECT_EQ(board.silence("PVR_stop\n"), "");
    // The stop must write the 187 bytes held back as well, and "PVR_reclist" must not cut them off
    // again although the file no longer ends on a packet boundary.
    EXPECT_EQ(board.ask("PVR_reclist\n"), "reclist file:" + std::to_string(came.size()) + " Bytes");
    EXPECT_TRUE(fileBytes(file) == came) << "the recording is not every byte that came";
}

// What the board records from the FPGA is on the card a second or so
// after it came, while the recording runs, and all of it at "PVR_stop".
TEST(Recorder, TheRecordingReachesTheCardEverySecondAndAtTheStop)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string card = std::filesystem::path(board.path(recording)).parent_path();
    std::filesystem::create_directories(card);
    // Asked for the recording's own directory, which is therefore created first.
    const std::string reason = pagecache::unavailableReason(card);
    if (!reason.empty())
        GTEST_SKIP() << reason;
    board.makeFifo(pcieReadDevice);
    const Bytes first = wholePackets(2000);
    // 20 packets, 3760 bytes: enough to keep the stream moving while the 376000 bytes of `first`
    // are watched.
    const Bytes piece = wholePackets(20);

    EXPECT_EQ(board.silence("PVR_record\n"), "");
    const int fpga = fifoends::openWriter(board.path(pcieReadDevice), 10000);
    ASSERT_NE(fpga, -1) << "the daemon never opened the PCIe read device";
    ASSERT_TRUE(fifoends::writeAll(fpga, first, 10000));
    const std::string file = board.path(recording);
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        return std::filesystem::file_size(file, error) >= first.size() && !error;
    }));
    // The stream goes on; a second or so later the first part is on the card.
    size_t sent = first.size();
    bool durable = false;
    // At most 5 s in steps of 50 ms. Linux by default leaves written pages in memory for about 30
    // s, so pages gone clean this early point to the daemon's own syncing. Only the range of
    // `first` is looked at, since the newest pieces may rightly still be dirty.
    for (const long long deadline = monotonicMs() + 5000; !durable && monotonicMs() < deadline;) {
        ASSERT_TRUE(fifoends::writeAll(fpga, piece, 5000));
        sent += piece.size();
        usleep(50000);
        durable = pagecache::dirtyPages(file, 0, static_cast<long long>(first.size())) == 0;
    }
    EXPECT_TRUE(durable) << "what was recorded first is still only in memory";

    // Everything sent must be in the file before the stop. Otherwise `sent` would not be the right
    // range for the last page check.
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        return std::filesystem::file_size(file, error) == sent && !error;
    }));
    EXPECT_EQ(board.silence("PVR_stop\n"), "");
    // "PVR_stop" does not answer, so the engine's destruction in the log marks the point at which
    // the recording is finished and its pages can be judged.
    EXPECT_TRUE(eventually([&] { return board.daemonStderr().find("gstImpl Destruct") != std::string::npos; }));
    EXPECT_EQ(pagecache::dirtyPages(file, 0, static_cast<long long>(sent)), 0) << "the stop leaves nothing in memory";
    // Closed only now: an earlier close would end the stream, and the recording would finish for
    // that reason and not because of "PVR_stop".
    close(fpga);
}

// Runs `command` in the daemon's mount namespace; whether it succeeded.
bool inDaemonMounts(const VirtualBoard &board, const std::string &command)
{
    // The command passes through a shell unquoted, so it must be plain words. Zero from
    // std::system means that both nsenter and the command succeeded.
    return std::system(("nsenter -t " + std::to_string(board.pid()) + " -m " + command).c_str()) == 0;
}

// A card that fills up: the recording ends with the whole packets the card
// took, the file closed, the source stopped (videostatus? says so) and the
// debug port says why; a card with room records again.
TEST(Recorder, AFullCardEndsTheRecordingWithWholePacketsAndTheNextOneWorks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a small card is a file system mounted in the daemon's mount namespace: needs root";
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string cardDir = std::filesystem::path(recording).parent_path();
    std::filesystem::create_directories(board.path(cardDir));
    board.makeFifo(pcieReadDevice);
    const std::string card = VirtualBoard::daemonPath(cardDir);
    // Mounted in the daemon's namespace, over the directory made above. The test's own view of
    // that directory does not show the small file system.
    ASSERT_TRUE(inDaemonMounts(board, "mount -t tmpfs -o size=256k z540card " + card));
    // The file as the daemon sees it, on the small card.
    const std::string file = "/proc/" + std::to_string(board.pid()) + "/root" + VirtualBoard::daemonPath(recording);
    board.debugSerial(300);

    // 2200 * 188 = 413600 bytes against a card of 262144, so it must fill up before the stream is
    // through.
    const Bytes stream = wholePackets(2200); // some 400 KB
    EXPECT_EQ(board.silence("PVR_record\n"), "");
    {
        const int fpga = fifoends::openWriter(board.path(pcieReadDevice), 10000);
        ASSERT_NE(fpga, -1) << "the daemon never opened the PCIe read device";
        // The daemon stops reading when the card is full: how much it took does not matter.
        fifoends::writeAll(fpga, stream, 10000);
        // Checked while the writer is still open, so the source has stopped because of the full
        // card and not because the stream ended.
        EXPECT_TRUE(eventually([&] { return board.ask("videostatus?\n") == "stopped"; }, 15000));
        close(fpga);
    }
    EXPECT_TRUE(eventually([&] {
        return board.debugSerial(0).find("ERROR: recording stopped, " + VirtualBoard::daemonPath(recording) +
                                         ": No space left on device") != std::string::npos;
    })) << board.debugSerial(0);
    const Bytes kept = fileBytes(file);
    EXPECT_GT(kept.size(), 100000u) << "the card took most of its 256 KiB";
    EXPECT_EQ(kept.size() % 188, 0u);
    // std::equal takes its length from `kept`. That stays in bounds because the 256 KiB card
    // cannot hold more than the 413600 bytes of `stream`.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), stream.begin())) << "the file holds the stream's first packets";
    EXPECT_EQ(board.ask("PVR_reclist\n"), "reclist file:" + std::to_string(kept.size()) + " Bytes");
    EXPECT_EQ(occurrences(board.debugSerial(0), "ERROR: recording stopped"), 1u) << "said once";

    // Room again: the card's directory without the small file system.
    ASSERT_TRUE(inDaemonMounts(board, "umount " + card));
    const Bytes next = wholePackets(500);
    EXPECT_EQ(board.silence("PVR_record\n"), "");
    // Answered before a byte of the new stream is written: the source counts as running as soon as
    // it is set up.
    EXPECT_EQ(board.ask("videostatus?\n"), "running");
    {
        const int fpga = fifoends::openWriter(board.path(pcieReadDevice), 10000);
        ASSERT_NE(fpga, -1) << "the daemon did not open the PCIe read device again";
        EXPECT_TRUE(fifoends::writeAll(fpga, next, 10000));
        close(fpga); // the stream ends
    }
    EXPECT_TRUE(eventually([&] { return board.ask("videostatus?\n") == "stopped"; }));
    // With the small file system gone the daemon writes into the plain directory again, so
    // board.path() is the right way to the file here.
    EXPECT_EQ(fileBytes(board.path(recording)), next);
}

TEST(Sources, ScancurReplacesTheSourceAndLeavesNothingBehind)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.silence("scancur\n"), "");
    EXPECT_EQ(board.ask("videostatus?\n"), "running");
    EXPECT_EQ(board.silence("scancur\n", 1500), "");
    const std::string log = board.daemonStderr();
    // The last construction is set against the first destruction: with two scans the old source
    // must be gone before its successor is built.
    const size_t secondConstruction = log.rfind("udpsource constr");
    const size_t destruction = log.find("udpsource Destruct");
    ASSERT_NE(destruction, std::string::npos);
    EXPECT_LT(destruction, secondConstruction);
    // Searching from the source's destruction on gives the order wanted: source, engine stop,
    // engine destruction, and only then the new source. A missing line gives npos and fails one of
    // the comparisons.
    EXPECT_LT(log.find("gstImpl stop", destruction), log.find("gstImpl Destruct", destruction));
    EXPECT_LT(log.find("gstImpl Destruct", destruction), secondConstruction);

    auto threads = [&] {
        // The count follows the 8 characters of "Threads:"; std::stoi skips the blanks in between.
        std::string status = readFile("/proc/" + std::to_string(board.pid()) + "/status");
        return std::stoi(status.substr(status.find("Threads:") + 8));
    };
    // Two commands in one write, separated by a zero byte. The length must be given, 7 + 1 + 12 +
    // 1 = 21, because a plain C string would end after "scancur".
    const std::string scanAndAsk("scancur\0videostatus?\n", 21);
    // A few replacements before the baseline, so that threads started once and kept by the process
    // are already counted. After that, one leaked thread per engine would show as 12 more.
    for (int i = 0; i < 3; ++i)
        board.ask(scanAndAsk, 100);
    const int threadsBefore = threads();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(board.ask(scanAndAsk, 100), "running");
    EXPECT_LE(threads(), threadsBefore) << "every engine's poller thread ends with it";
}

} // namespace

namespace {

// A stream looped into the board's network by the sender in the peer's
// namespace; the board scans it from the settings "server=" gave.
struct IpCase {
    const char *name;
    // Goes into the "server=" command as it stands and must agree with `rtp`, which sets the
    // sender's mode and the source expected in the log.
    const char *protocol;
    const char *address; // the board's address for unicast
    bool rtp;
};

void PrintTo(const IpCase &c, std::ostream *out) { *out << c.name; }

class IpSources : public ::testing::TestWithParam<IpCase> {};

// The stream is repeated without end, so a board that joins late still meets every table on a
// later pass. "--rtp" goes to the front because the options precede the file and the destination.
void sendLooped(VirtualBoard &board, const std::string &stream, const std::string &address, int port, bool rtp)
{
    std::vector<std::string> arguments{"--loop", "--rate", "300", "--iface", "peer0", stream,
                                       address + ":" + std::to_string(port)};
    if (rtp)
        arguments.insert(arguments.begin(), "--rtp");
    board.startInPeer(Z540_TSSEND, arguments);
}

TEST_P(IpSources, ScancurCollectsTheTablesOfTheStream)
{
    SKIP_WITHOUT_FFMPEG();
    const IpCase &c = GetParam();
    const std::string stream = FfmpegStreams().stream(twoProgramsWithNit());
    const SectionReader reader = SectionReader::fromFile(stream);
    const Bytes sdt = reader.firstSection(tsSdtPid, tableIdSdtActual).value();
    const Bytes nit = reader.firstSection(*reader.networkPid(), tableIdNitActual).value();

    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    // This one ends in "\r\n" where other tests send a bare "\n"; the daemon has to take both.
    EXPECT_EQ(board.silence(std::string("server=") + c.protocol + " " + c.address + " 5000\r\n"), "");
    EXPECT_EQ(board.silence("scancur\n"), "");
    sendLooped(board, stream, c.address, 5000, c.rtp);

    EXPECT_EQ(askUntilAnswered(board, "streaminfo?\n", 10000), "<SDT>" + text(sdt));
    EXPECT_EQ(askUntilAnswered(board, "getnit?\n"), text(nit));
    // A looped stream has no end, so unlike a scan of the recording the source is still running
    // once the tables are in.
    EXPECT_EQ(board.ask("videostatus?\n"), "running");
    const std::string log = board.daemonStderr();
    EXPECT_NE(log.find(c.rtp ? "rtpsource constr" : "udpsource constr"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, IpSources,
                         ::testing::Values(IpCase{"UdpMulticast", "UDP", "239.10.0.1", false},
                                           IpCase{"UdpUnicast", "UDP", "10.254.40.50", false},
                                           IpCase{"RtpMulticast", "RTP", "239.10.0.2", true},
                                           IpCase{"RtpUnicast", "RTP", "10.254.40.50", true}),
                         [](const ::testing::TestParamInfo<IpCase> &info) { return info.param.name; });

// A plain TEST may share the name with the parameterized suite, whose tests are registered under
// the "Transports/" prefix.
TEST(IpSources, SendtsForwardsTheStreamUnchangedToThePcieDevice)
{
    SKIP_WITHOUT_FFMPEG();
    const std::string stream = FfmpegStreams().stream(twoProgramsWithNit());
    const Bytes sent = fileBytes(stream);
    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.makeFifo("/dev/xillybus_write_32");

    Bytes forwarded;
    // One full pass and 200 packets (37600 bytes) more, so wherever the capture begins it crosses
    // the seam between two passes.
    const size_t wanted = sent.size() + 188 * 200;
    const int fd = fifoends::openReader(board.path("/dev/xillybus_write_32"));
    ASSERT_NE(fd, -1);
    // `forwarded` belongs to the thread until join(), and no ASSERT may stand in between, for an
    // early return would terminate the program.
    std::thread fpga([&] {
        forwarded = fifoends::readUpTo(fd, wanted, 30000);
        close(fd);
    });
    EXPECT_EQ(board.silence("server=UDP 239.10.0.3 5004\n"), "");
    EXPECT_EQ(board.silence("sendts\n"), "");
    sendLooped(board, stream, "239.10.0.3", 5004, false);
    fpga.join();
    EXPECT_EQ(board.ask("videostatus?\n"), "running");

    // The forwarded bytes are the looped stream as the sender sent it, from
    // some packet of its first two passes on.
    ASSERT_GE(forwarded.size(), wanted);
    // Packets are generated from the pass number as well as the index, so the expected bytes are
    // built pass by pass and not by repeating the file.
    const LoopedStream looped(sent);
    Bytes passes;
    // Long enough for any start below 2 * sent.size() to be followed by `wanted` more bytes, which
    // keeps passes[start + i] in range below.
    for (uint64_t pass = 0; passes.size() < 2 * sent.size() + wanted; ++pass)
        for (size_t i = 0; i < looped.packetCount(); ++i) {
            uint8_t packet[188];
            looped.packet(pass, i, packet);
            passes.insert(passes.end(), packet, packet + 188);
        }
    // Starts at a value no match can give, so "not found" is told apart from a match at 0. The
    // search moves in steps of 188 because forwarding must begin on a packet boundary.
    size_t start = 2 * sent.size();
    for (size_t at = 0; at < 2 * sent.size(); at += 188)
        if (std::equal(forwarded.begin(), forwarded.begin() + 188, passes.begin() + static_cast<std::ptrdiff_t>(at))) {
            start = at;
            break;
        }
    ASSERT_LT(start, 2 * sent.size()) << "the first forwarded packet is one of the stream's";
    for (size_t i = 0; i < wanted; ++i)
        ASSERT_EQ(forwarded[i], passes[start + i]) << "at forwarded byte " << i;
}

} // namespace
