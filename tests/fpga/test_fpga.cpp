// Configuring the FPGA over the SPI seam with GPIO sysfs that answers like
// the kernel's, reading the bitfile's version, and the version reply.

#include "gpiosysfs.h"
#include "simulatedfpga.h"

#include "commands/identity.h"
#include "system/fpga.h"

#include <QCoreApplication>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const size_t none = std::string::npos;
const uint32_t exampleWord = versionWord(5, 3, 2021, 14, 7, 9);

// What the code under test wrote to the Qt debug stream.
std::vector<std::string> debugLines;

void keepDebugLine(QtMsgType, const QMessageLogContext &, const QString &message)
{
    debugLines.push_back(message.toStdString());
}

bool logged(const std::string &line)
{
    for (const std::string &seen : debugLines)
        if (seen == line)
            return true;
    return false;
}

class ScratchDir {
public:
    ScratchDir()
    {
        char name[] = "/tmp/z540-fpga-XXXXXX";
        if (!mkdtemp(name))
            throw std::runtime_error("mkdtemp failed");
        m_path = name;
    }
    ~ScratchDir() { fs::remove_all(m_path); }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class DebugCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        debugLines.clear();
        m_previous = qInstallMessageHandler(keepDebugLine);
    }
    void TearDown() override { qInstallMessageHandler(m_previous); }

    ScratchDir m_dir;

private:
    QtMessageHandler m_previous = nullptr;
};

// ---- The version in the bitfile ----

struct VersionCase {
    const char *name;
    std::optional<std::vector<uint8_t>> bitfile; // none: no file at all
    bool programmed;
    std::string expected;
};

void PrintTo(const VersionCase &c, std::ostream *out) { *out << c.name; }

class BitfileVersion : public DebugCapture, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(BitfileVersion, ReadsTheBuildDateOrSaysWhyNot)
{
    const VersionCase &c = GetParam();
    const std::string path = m_dir.path() + "/Z540MQX.bit";
    if (c.bitfile)
        writeFile(path, *c.bitfile);
    EXPECT_EQ(bitfileVersion(path, c.programmed).toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BitfileVersion,
    ::testing::Values(
        VersionCase{"Example", makeBitfile(4000, 100, 300, exampleWord), true, "5/3/2021 14:7:9 done=OK"},
        VersionCase{"BeforeProgramming", makeBitfile(4000, 100, 300, exampleWord), false, "5/3/2021 14:7:9 done=NOK"},
        VersionCase{"ZeroWord", makeBitfile(4000, 100, 300, 0), true, "0/0/2000 0:0:0 done=OK"},
        VersionCase{"LargestFields", makeBitfile(4000, 100, 300, 0xFFFFFFFF), false, "31/15/2063 31:63:63 done=NOK"},
        VersionCase{"SyncAtOffsetZero", makeBitfile(4000, 0, 300, exampleWord), true,
                    "start pattern not found in bitfile"},
        VersionCase{"SyncAbsent", makeBitfile(4000, none, 300, exampleWord), true,
                    "start pattern not found in bitfile"},
        VersionCase{"SyncAfterTheFirst2048Bytes", makeBitfile(4000, 2044, 2100, exampleWord), true,
                    "start pattern not found in bitfile"},
        VersionCase{"HeaderAbsent", makeBitfile(4000, 100, none, exampleWord), true, "version not found in bitfile"},
        VersionCase{"HeaderOnlyBeforeTheSync", makeBitfile(4000, 100, 40, exampleWord), true,
                    "version not found in bitfile"},
        VersionCase{"HeaderAtTheVeryEndOf2048Bytes", makeBitfile(4000, 100, 2040, exampleWord), true,
                    "5/3/2021 14:7:9 done=OK"},
        VersionCase{"WordCrossesThe2048Bytes", makeBitfile(4000, 100, 2041, exampleWord), true,
                    "version not found in bitfile"},
        VersionCase{"HeaderInTheLastSevenBytesOfTheFile", makeBitfile(2000, 100, 1995, exampleWord), true,
                    "version not found in bitfile"},
        VersionCase{"EmptyFile", std::vector<uint8_t>{}, true, "bitfile empty"},
        VersionCase{"MissingFile", std::nullopt, true, "bitfile not found"}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return std::string(info.param.name); });

TEST_F(DebugCapture, VersionFoundIsTracedWithItsOffsets)
{
    const std::vector<uint8_t> bitfile = makeBitfile(4000, 100, 300, exampleWord);
    bitfileVersionFromBytes(bitfile.data(), bitfile.size(), true);
    EXPECT_TRUE(logged("FPGA start firmware pattern found at 100"));
    EXPECT_TRUE(logged("FPGA version found at 300"));
    EXPECT_TRUE(logged("FPGA : 5/3/2021 14:7:9 done=OK"));
}

// ---- Programming ----

class ProgramFpga : public DebugCapture {
protected:
    FpgaFiles files() const
    {
        return FpgaFiles{m_dir.path() + "/sys/class/gpio", m_dir.path() + "/Z540MQX.bit",
                         m_dir.path() + "/spidev0.0"};
    }
    void SetUp() override
    {
        DebugCapture::SetUp();
        writeFile(files().spiDevice, {});
    }
    bool program(SimulatedFpga &fpga)
    {
        return configureFpga(files(), [&fpga](int fd, const spi_ioc_transfer &t) { return fpga.transfer(fd, t); });
    }
};

const std::vector<std::string> bothPinsUsed = {"export 14", "export 101", "unexport 101", "unexport 14"};

TEST_F(ProgramFpga, DonePinAlreadyHighTouchesOnlyTheDonePin)
{
    GpioSysfs gpio(files().gpioClass, {{14, "1\n"}});
    const std::vector<uint8_t> bitfile = makeBitfile(10000, 100, 300, exampleWord);
    writeFile(files().bitfile, bitfile);
    SimulatedFpga fpga(gpio, bitfile);

    EXPECT_TRUE(program(fpga));
    EXPECT_EQ(gpio.events(), (std::vector<std::string>{"export 14", "unexport 14"}));
    EXPECT_EQ(gpio.pinAtUnexport(14).direction, "in");
    EXPECT_TRUE(fpga.transfers().empty());
    EXPECT_TRUE(logged("FPGA already programmed"));
}

TEST_F(ProgramFpga, SendsTheBitfileInChunksAfterThePulse)
{
    GpioSysfs gpio(files().gpioClass, {{14, "0\n"}});
    const std::vector<uint8_t> bitfile = makeBitfile(10000, 100, 300, exampleWord);
    writeFile(files().bitfile, bitfile);
    SimulatedFpga fpga(gpio, bitfile);

    EXPECT_TRUE(program(fpga));
    ASSERT_EQ(fpga.transfers().size(), 3u);
    const size_t lengths[] = {4096, 4096, 1808};
    for (size_t i = 0; i < 3; ++i) {
        const SimulatedFpga::Seen &seen = fpga.transfers()[i];
        EXPECT_EQ(seen.bytes.size(), lengths[i]) << "transfer " << i;
        EXPECT_EQ(seen.speedHz, 30000000u);
        EXPECT_EQ(seen.bitsPerWord, 8);
        EXPECT_EQ(seen.delayUsecs, 0);
        EXPECT_EQ(seen.csChange, 0);
    }
    EXPECT_EQ(fpga.received(), bitfile); // in file order
    EXPECT_EQ(gpio.events(), bothPinsUsed);
    EXPECT_EQ(gpio.pinAtUnexport(101).direction, "out");
    EXPECT_EQ(gpio.pinAtUnexport(101).value, "101");
    EXPECT_EQ(gpio.pinAtUnexport(14).direction, "in");
    EXPECT_TRUE(logged("SUCCESS programming FPGA"));
}

// The done pin decides, whatever the transfers reported.
struct OutcomeCase {
    const char *name;
    std::vector<uint8_t> sent;     // the bitfile on the board
    std::vector<uint8_t> accepted; // the bitstream the FPGA configures from
    int failingTransfer;           // -1: none fails
    bool failedBytesTaken;
    bool configured;
    size_t transfers;
    std::string errorLine; // empty: none expected
};

void PrintTo(const OutcomeCase &c, std::ostream *out) { *out << c.name; }

std::vector<uint8_t> flipped(std::vector<uint8_t> bytes, size_t at)
{
    bytes[at] ^= 0x01;
    return bytes;
}

const std::vector<uint8_t> goodStream = makeBitfile(10000, 100, 300, exampleWord);

class ProgramOutcome : public ProgramFpga, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ProgramOutcome, DonePinDecides)
{
    const OutcomeCase &c = GetParam();
    GpioSysfs gpio(files().gpioClass, {{14, "0\n"}});
    writeFile(files().bitfile, c.sent);
    SimulatedFpga fpga(gpio, c.accepted);
    if (c.failingTransfer >= 0)
        fpga.failTransfer(static_cast<size_t>(c.failingTransfer), c.failedBytesTaken);

    EXPECT_EQ(program(fpga), c.configured);
    EXPECT_EQ(fpga.transfers().size(), c.transfers);
    EXPECT_TRUE(logged(c.configured ? "SUCCESS programming FPGA" : "FAILED programming FPGA"));
    if (!c.errorLine.empty()) {
        EXPECT_TRUE(logged(c.errorLine));
    }
    EXPECT_EQ(gpio.events(), bothPinsUsed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOutcome,
    ::testing::Values(
        OutcomeCase{"CorruptedStream", flipped(goodStream, 5000), goodStream, -1, false, false, 3, ""},
        OutcomeCase{"ShortStream", std::vector<uint8_t>(goodStream.begin(), goodStream.begin() + 9000), goodStream,
                    -1, false, false, 3, ""},
        OutcomeCase{"NoSyncWord", makeBitfile(10000, none, 300, exampleWord),
                    makeBitfile(10000, none, 300, exampleWord), -1, false, false, 3, ""},
        OutcomeCase{"TransferFailsMidway", goodStream, goodStream, 1, false, false, 2,
                    "Error while programming FPGA for buffer number 1"},
        OutcomeCase{"LastTransferReportsFailureButArrived", goodStream, goodStream, 2, true, true, 3,
                    "Error while programming FPGA for buffer number 2"}),
    [](const ::testing::TestParamInfo<OutcomeCase> &info) { return std::string(info.param.name); });

TEST_F(ProgramFpga, MissingBitfileSendsNothingAndReleasesThePins)
{
    GpioSysfs gpio(files().gpioClass, {{14, "0\n"}});
    SimulatedFpga fpga(gpio, goodStream);

    EXPECT_FALSE(program(fpga));
    EXPECT_TRUE(fpga.transfers().empty());
    EXPECT_EQ(gpio.events(), bothPinsUsed);
    EXPECT_TRUE(logged("FAILED programming FPGA: cannot read the bitfile " + files().bitfile));
}

TEST_F(ProgramFpga, WithoutGpioSysfsTheFpgaIsNotConfigured)
{
    // No class directory at all: nothing to wait for, nothing sent over a
    // done pin that cannot be read.
    writeFile(files().bitfile, goodStream);
    int calls = 0;
    EXPECT_FALSE(configureFpga(files(), [&calls](int, const spi_ioc_transfer &t) {
        ++calls;
        return static_cast<int>(t.len);
    }));
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(logged("FAILED programming FPGA"));
}

// ---- The version reply ----

TEST(VersionReply, SoftwareVersionThenFpgaVersionOnOneLine)
{
    QCoreApplication::setApplicationVersion("1.4");
    const std::string reply = VersionReply();
    EXPECT_EQ(reply.rfind("SV: mx8 1.4 FPGA: ", 0), 0u) << reply;
    EXPECT_EQ(reply.back(), '\n');
    EXPECT_EQ(reply.find('\n'), reply.size() - 1);
}

TEST(VersionReply, NeverLongerThan199Bytes)
{
    QCoreApplication::setApplicationVersion(QString(300, 'x'));
    const std::string reply = VersionReply();
    EXPECT_EQ(reply, "SV: mx8 " + std::string(191, 'x'));
    QCoreApplication::setApplicationVersion("1.4");
}

} // namespace
