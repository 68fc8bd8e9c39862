// The controller library against the real daemon: every call on a virtual
// board (the library on a pty of its own, relayed to the board's line, as
// a controller on a serial device), the stream calls on the simulated
// board with its streams flowing, the update and the DAB exchange.

#include "client/controller.h"

#include "dabstandin.h"
#include "relayedline.h"
#include "ffmpegstreams.h"
#include "simboard.h"
#include "testpackage.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using z540ctl::Error;

// A started virtual board and the library on its line.
class ControllerOnBoard : public ::testing::Test {
protected:
    // Both a skip and a failed ASSERT here keep the test body from running, so every test of this
    // fixture may take the board as started and the controller as open.
    void SetUp() override
    {
        if (!m_board.hasNetwork())
            GTEST_SKIP() << VirtualBoard::noNetworkReason();
        // Made before the daemon starts; tests below read back files that end up in this directory
        // of the board's tree.
        fs::create_directories(m_board.path("/tmp"));
        // The greeting is read here from the board itself, before the relay takes over the line,
        // so it cannot turn up among the bytes of the controller's first reply.
        ASSERT_EQ(m_board.start(), "HELLO !\r\n");
        m_line = std::make_unique<RelayedLine>(m_board.commandMasterFd());
        std::string error;
        ASSERT_TRUE(m_controller.open(m_line->device(), &error)) << error;
    }

    // The order of these members matters: they are destroyed in reverse, so the controller goes
    // before the relay whose device it opened, and the relay before the board whose descriptor it
    // was given.
    VirtualBoard m_board;
    // Built in SetUp, since it needs the board's descriptor; it stays null when the test is
    // skipped.
    std::unique_ptr<RelayedLine> m_line;
    z540ctl::Controller m_controller;
};

// A setting command brings no reply of its own, so each one is followed by a query that shows what
// the daemon now holds.
TEST_F(ControllerOnBoard, SettingsIdentityAndReachability)
{
    auto server = m_controller.server();
    ASSERT_EQ(server.error, Error::none) << server.bytes;
    EXPECT_EQ(server.value.protocol, "UDP");
    EXPECT_EQ(server.value.address, "239.0.0.1");
    EXPECT_EQ(server.value.port, 1234);
    EXPECT_EQ(m_controller.setServer({"RTP", "10.2.2.2", 6000}).error, Error::none);
    server = m_controller.server();
    // Compares the raw reply with its line end, where the checks above looked at the decoded
    // fields.
    EXPECT_EQ(server.bytes, "RTP 10.2.2.2 6000\n");
    // Several commands in one window, run in order.
    const auto window = m_controller.window({"server=UDP 10.1.1.1 5000", "interface?"});
    EXPECT_EQ(window.error, Error::none) << z540ctl::errorText(window.error);
    // Only the query contributes text: "server=" is silent, so its effect has to be read back by
    // the separate call below.
    EXPECT_EQ(window.value, "10.254.40.50 255.255.255.0\n") << window.bytes;
    EXPECT_EQ(m_controller.server().bytes, "UDP 10.1.1.1 5000\n");

    for (const bool ebs : {false, true}) {
        const auto version = m_controller.version(ebs);
        ASSERT_EQ(version.error, Error::none) << version.bytes;
        EXPECT_EQ(version.value.software, "mx8 1.4");
        EXPECT_EQ(version.value.fpga, "bitfile not found");
    }

    auto status = m_controller.interfaceStatus();
    ASSERT_EQ(status.error, Error::none) << status.bytes;
    EXPECT_EQ(status.value.address, "10.254.40.50");
    EXPECT_EQ(status.value.netmask, "255.255.255.0");
    z540ctl::InterfaceSetting setting;
    setting.dhcp = false;
    setting.address = "10.254.40.60";
    setting.netmask = "255.255.255.0";
    EXPECT_EQ(m_controller.setInterface(setting).error, Error::none);
    status = m_controller.interfaceStatus();
    EXPECT_EQ(status.value.address, "10.254.40.60") << status.bytes;

    // One echo request only; the "1 received" looked for below depends on this count.
    const auto ping = m_controller.ping(std::string("-c 1 ") + VirtualBoard::peerAddress);
    ASSERT_EQ(ping.error, Error::none) << ping.bytes;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with", and text found further on would give npos.
    EXPECT_EQ(ping.value.rfind(std::string("PING ") + VirtualBoard::peerAddress, 0), 0u) << ping.value;
    EXPECT_NE(ping.value.find("1 received"), std::string::npos) << ping.value;
    const auto ipStatus = m_controller.ipStatus();
    ASSERT_EQ(ipStatus.error, Error::none);
    EXPECT_EQ(ipStatus.value.rfind("eth0: flags=", 0), 0u) << ipStatus.value;

    // "command:" has run when its call returns.
    const std::string mark = "/tmp/controller-mark";
    // The sleep gives the check its force: a call that returned too early would find no mark yet.
    // The same file has two names, daemonPath() for the shell command and m_board.path() for the
    // test.
    EXPECT_EQ(m_controller.shell("sleep 1; echo ran > " + VirtualBoard::daemonPath(mark)).error, Error::none);
    EXPECT_EQ(readFile(m_board.path(mark)), "ran\n");
}

// The order of the calls is part of the test: the queries come first while no source exists, then
// scancur makes one, and stopRecorder takes it away again.
TEST_F(ControllerOnBoard, EveryQueryWithoutAStream)
{
    // The stream queries answer nothing without a source.
    EXPECT_EQ(m_controller.streamInfo().error, Error::nothing);
    EXPECT_EQ(m_controller.videoStatus().error, Error::nothing);
    EXPECT_EQ(m_controller.nit().error, Error::nothing);
    EXPECT_EQ(m_controller.pmt().error, Error::nothing);
    EXPECT_EQ(m_controller.t2miFrame().error, Error::nothing);
    // The first "getiat?" starts the capture, which has measured nothing.
    EXPECT_EQ(m_controller.interArrivalTimes().error, Error::nothing);
    const auto measurement = m_controller.measurement();
    ASSERT_EQ(measurement.error, Error::none) << measurement.bytes;
    EXPECT_EQ(measurement.value.receiving, 0);
    EXPECT_EQ(measurement.value.constant, 10);

    const auto ebs = m_controller.ebsStatus();
    ASSERT_EQ(ebs.error, Error::none) << ebs.bytes;
    EXPECT_EQ(ebs.value.programs, 0u);
    // Succeeds although the status above counted no programs: Error::none tells that the command
    // was run, not that something plays. The decoder query that follows still reports no video.
    EXPECT_EQ(m_controller.ebsPlay(2).error, Error::none);
    const auto decoder = m_controller.ebsDecoder();
    ASSERT_EQ(decoder.error, Error::none) << decoder.bytes;
    EXPECT_EQ(decoder.value.video, 0u);
    const auto name = m_controller.ebsServiceName(255);
    ASSERT_EQ(name.error, Error::none) << name.bytes;
    EXPECT_EQ(name.value, 255u);
    EXPECT_EQ(m_controller.ebsAudioLevel().error, Error::none);

    // The silent commands return once the daemon has run them.
    EXPECT_EQ(m_controller.scancur().error, Error::none);
    // The same query gave Error::nothing at the top of this test, so the change shows the effect
    // of scancur, which has no reply to check.
    EXPECT_EQ(m_controller.videoStatus().error, Error::none) << "scancur made a source";
    EXPECT_EQ(m_controller.play(1).error, Error::none);
    EXPECT_EQ(m_controller.sendTs().error, Error::none);
    EXPECT_EQ(m_controller.scanFpga().error, Error::none);
    EXPECT_EQ(m_controller.record().error, Error::none);
    EXPECT_EQ(m_controller.stopRecorder().error, Error::none);
    EXPECT_EQ(m_controller.videoStatus().error, Error::nothing) << "PVR_stop deleted the source";
    EXPECT_EQ(m_controller.scanRecording().error, Error::none);
    // Zero is a proper answer here, with Error::none. Code that waits for a recording to grow must
    // therefore look at the value as well as the error.
    const auto recording = m_controller.recordingSize();
    ASSERT_EQ(recording.error, Error::none) << recording.bytes;
    EXPECT_EQ(recording.value, 0);
    EXPECT_EQ(m_controller.exportRecording().error, Error::none);

    // The DAB application is not running: a stop is ignored and a frame not answered.
    EXPECT_EQ(m_controller.stopDab().error, Error::none);
    z540ctl::DabFrame frame{};
    std::copy_n("dab", 3, frame.begin());
    // An unanswered frame gives Error::noReply, unlike the stream queries above, which give
    // Error::nothing when there is nothing to report.
    EXPECT_EQ(m_controller.dabFrame(frame, 1500).error, Error::noReply);
    // Stands last so that it covers the whole sequence: no call above may leave bytes behind.
    EXPECT_EQ(m_controller.takeUnasked(), "");
}

TEST_F(ControllerOnBoard, UpdateInstallsOrSaysItDidNot)
{
    const std::string package = makeTestPackage(m_board, 20000, 3);
    ASSERT_FALSE(package.empty());
    z540ctl::UpdateOptions unpaced;
    unpaced.bytesPerSecond = 0;
    const z540ctl::UpdateResult installed = m_controller.update(package, unpaced);
    EXPECT_EQ(installed.outcome, z540ctl::UpdateOutcome::installed) << installed.bytes;
    EXPECT_EQ(installed.bytesSent, package.size());
    // The count of bytes sent says nothing about what arrived, so the stored file is compared with
    // the package byte for byte.
    EXPECT_EQ(readFile(m_board.path("/tmp/Z540MQX.deb")), package);

    // Not a Debian package: stored, not installed; the loop serves again.
    const z540ctl::UpdateResult refused = m_controller.update("abc", unpaced);
    EXPECT_EQ(refused.outcome, z540ctl::UpdateOutcome::notInstalled) << refused.bytes;
    // Shows that the line carries commands again after a failed update; a daemon still waiting for
    // package data would not answer.
    EXPECT_EQ(m_controller.server().error, Error::none);
}

TEST_F(ControllerOnBoard, DabFramesBetweenStartAndStop)
{
    installDabStandin(m_board, "listen_after_ms 0\n");
    ASSERT_EQ(m_controller.startDab().error, Error::none);
    EXPECT_TRUE(dabConnected(m_board)) << "the call returned once the daemon had connected";
    z540ctl::DabFrame frame;
    // Neighbouring bytes differ, so a shifted or unreversed answer shows up. After the loop the
    // first three bytes are overwritten with "dab": the frame's first byte is 'd' (0x64), so the
    // answer's last byte must be 0x9B. The cast in the comparison below is needed because ~ works
    // on int and would give -101.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t('A' + i % 26);
    std::copy_n("dab", 3, frame.begin());
    const auto answer = m_controller.dabFrame(frame);
    ASSERT_EQ(answer.error, Error::none) << answer.bytes.size();
    // The stand-in answers the frame reversed, every bit inverted.
    for (size_t i = 0; i < frame.size(); ++i)
        EXPECT_EQ(answer.value[i], uint8_t(~frame[frame.size() - 1 - i])) << i;
    EXPECT_EQ(m_controller.stopDab().error, Error::none);
    EXPECT_EQ(m_controller.dabFrame(frame, 1500).error, Error::noReply);
}

// Polls `call` until its error is none, for up to `timeoutMs`.
template <typename Call>
auto untilAnswered(Call call, int timeoutMs = 30000)
{
    // Called once before the deadline is set, so there is a result to return even with a timeout
    // of 0. After a timeout the last failed result comes back, and the caller has to check it.
    auto result = call();
    const long long deadline = monotonicMs() + timeoutMs;
    // The time is checked only between calls, so the wait can overrun. With 30000 ms, a call that
    // fails at 29900 is followed by the 300 ms sleep and one more call at about 30200.
    while (result.error != Error::none && monotonicMs() < deadline) {
        usleep(300000);
        result = call();
    }
    return result;
}

// Runs as one sequence on one board, each stage building on the one before: scan, tables, play,
// decoder, measurement, recording. Data from the stream arrives some time after the command that
// asks for it has returned, hence the polling.
TEST(ControllerOnSim, StreamCallsDecodeTheStream)
{
    if (geteuid() != 0)
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    if (!FfmpegStreams::unavailableReason().empty())
        GTEST_SKIP() << FfmpegStreams::unavailableReason();
    // Declared before the controller, so it is destroyed after it and the device outlives its
    // user.
    SimBoard sim(Z540_FIXTURES_DIR);
    z540ctl::Controller controller;
    std::string error;
    ASSERT_TRUE(controller.open(sim.commandDevice(), &error)) << error;

    ASSERT_EQ(controller.scancur().error, Error::none);
    const auto sdtReply = untilAnswered([&] { return controller.streamInfo(); });
    ASSERT_EQ(sdtReply.error, Error::none) << sdtReply.bytes;
    z540ctl::Sdt sdt;
    ASSERT_TRUE(z540ctl::decodeSdt(sdtReply.value, &sdt));
    ASSERT_EQ(sdt.services.size(), 2u);
    EXPECT_EQ(sdt.services[0].name, "Sim One HD");
    const auto nitReply = untilAnswered([&] { return controller.nit(); });
    ASSERT_EQ(nitReply.error, Error::none) << nitReply.bytes;
    z540ctl::Nit nit;
    // at() throws when the reply holds no table, which fails the test instead of reading past the
    // end.
    ASSERT_TRUE(z540ctl::decodeNit(nitReply.value.at(0), &nit));
    EXPECT_EQ(nit.networkId, 0xff01);

    ASSERT_EQ(controller.play(1).error, Error::none);
    const auto pmtReply = untilAnswered([&] { return controller.pmt(); });
    ASSERT_EQ(pmtReply.error, Error::none) << pmtReply.bytes;
    z540ctl::Pmt pmt;
    ASSERT_TRUE(z540ctl::decodePmt(pmtReply.value, &pmt));
    EXPECT_EQ(pmt.programNumber, 1);
    const auto decoder = untilAnswered([&] {
        auto result = controller.ebsDecoder();
        // A reply can be well formed and still come too early. Turning it into an error keeps
        // untilAnswered polling; if the width stays 0 until the timeout, the width check below
        // fails.
        if (result.ok() && result.value.width == 0)
            result.error = Error::nothing; // no picture decoded yet
        return result;
    });
    EXPECT_EQ(decoder.value.video, 2u) << decoder.bytes;
    EXPECT_EQ(decoder.value.width, 640u);
    EXPECT_EQ(controller.videoStatus().value, z540ctl::VideoStatus::running);

    const auto measured = untilAnswered([&] {
        auto result = controller.measurement();
        // The daemon answers this query without a stream too, with receiving at 0, so the error
        // alone would end the wait at once.
        if (result.ok() && result.value.receiving == 0)
            result.error = Error::nothing;
        return result;
    });
    EXPECT_EQ(measured.value.tsPacketSize, 188) << measured.bytes.size();
    // The first call only starts the capture and is expected to bring nothing; a later poll
    // collects the times.
    const auto iats = untilAnswered([&] { return controller.interArrivalTimes(); });
    ASSERT_EQ(iats.error, Error::none) << iats.bytes;
    EXPECT_FALSE(iats.value.empty());

    // The recorder takes the FPGA's stream over PCIe.
    ASSERT_EQ(controller.record().error, Error::none);
    const auto recorded = untilAnswered([&] {
        auto result = controller.recordingSize();
        // A size of 0 means that nothing has been recorded yet, so it counts as unanswered.
        if (result.ok() && result.value == 0)
            result.error = Error::nothing;
        return result;
    });
    EXPECT_GT(recorded.value, 0) << recorded.bytes;
    EXPECT_EQ(controller.stopRecorder().error, Error::none);

    // Without this fixture the T2-MI part is left out silently and the test can still pass.
    if (fs::exists(std::string(Z540_FIXTURES_DIR) + "/t2mi-pid4096.ts")) {
        ASSERT_EQ(controller.setServer({"UDP_T2MI", "239.0.0.3", 1234, 4096, 0}).error, Error::none);
        // Scans again after the change of server, so that the source is made from the new
        // settings.
        ASSERT_EQ(controller.scancur().error, Error::none);
        const auto packet = untilAnswered([&] { return controller.t2miFrame(); });
        ASSERT_EQ(packet.error, Error::none) << packet.bytes.size();
        EXPECT_TRUE(packet.value.crcOk);
        // The size taken from the packet must cover the whole reply, so stray bytes before or
        // after it would fail here.
        EXPECT_EQ(packet.value.size, packet.bytes.size());
    }
}

} // namespace
