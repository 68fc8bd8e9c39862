#include "app/globals.h"
#include "commands/uart_command.h"
#include "settings/mydata.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct Settings {
    protocol streamProtocol;
    std::string address;
    std::string port;
    int32_t pid;
    int32_t plpid;
};

bool operator==(const Settings &a, const Settings &b)
{
    return a.streamProtocol == b.streamProtocol && a.address == b.address && a.port == b.port &&
           a.pid == b.pid && a.plpid == b.plpid;
}

void PrintTo(const Settings &s, std::ostream *out)
{
    *out << "{" << s.streamProtocol << ", '" << s.address << "', '" << s.port << "', " << s.pid << ", " << s.plpid
         << "}";
}

// The state every case starts from: defaults plus earlier T2-MI numbers.
const Settings before{RTP, "239.0.0.1", "1234", 11, 22};

struct SetServerCase {
    const char *name;
    std::string argument;
    Settings expected;
};

void PrintTo(const SetServerCase &c, std::ostream *out) { *out << c.name; }

class SetServerTest : public ::testing::TestWithParam<SetServerCase> {};

TEST_P(SetServerTest, StoresWhatTheArgumentHolds)
{
    data.streamProtocol = before.streamProtocol;
    data.streamAddress = before.address;
    data.streamPort = before.port;
    data.t2mi.pid = before.pid;
    data.t2mi.plpid = before.plpid;

    Uart_SetServer(GetParam().argument);

    Settings after{data.streamProtocol, data.streamAddress, data.streamPort, data.t2mi.pid, data.t2mi.plpid};
    EXPECT_EQ(after, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, SetServerTest,
    ::testing::Values(
        SetServerCase{"PlainUdp", "UDP 239.1.2.3 5000\n", {UDP, "239.1.2.3", "5000", 11, 22}},
        SetServerCase{"UdpT2miWithNumbers", "UDP_T2MI 239.0.0.1 1234 4096 1\n", {UDP_T2MI, "239.0.0.1", "1234", 4096, 1}},
        SetServerCase{"RtpT2miWithNumbers", "RTP_T2MI 10.0.0.9 1234 4096 0\n", {RTP_T2MI, "10.0.0.9", "1234", 4096, 0}},
        SetServerCase{"T2miWithoutNumbersKeepsThem", "UDP_T2MI 239.9.9.9 1000\n", {UDP_T2MI, "239.9.9.9", "1000", 11, 22}},
        SetServerCase{"T2miWithOneNumberKeepsThem", "UDP_T2MI 239.9.9.9 1000 4096\n", {UDP_T2MI, "239.9.9.9", "1000", 11, 22}},
        SetServerCase{"PlainProtocolIgnoresNumbers", "UDP 1.2.3.4 5 4096 1\n", {UDP, "1.2.3.4", "5", 11, 22}},
        SetServerCase{"OnlyProtocolWord", "UDP\n", {UDP, "239.0.0.1", "1234", 11, 22}},
        SetServerCase{"CarriageReturnStripped", "RTP 10.0.0.1 5004\r\n", {RTP, "10.0.0.1", "5004", 11, 22}},
        SetServerCase{"LeadingSpaceKeepsAddress", " UDP 10.0.0.1 5004\n", {UDP, "239.0.0.1", "1234", 11, 22}},
        SetServerCase{"NoSecondSpaceKeepsAddress", "UDP 10.0.0.1\n", {UDP, "239.0.0.1", "1234", 11, 22}},
        SetServerCase{"MissingAddressStoredEmpty", "UDP  5000\n", {UDP, "", "5000", 11, 22}},
        SetServerCase{"NoNewlinePortToEnd", "UDP 10.0.0.1 5004", {UDP, "10.0.0.1", "5004", 11, 22}},
        SetServerCase{"WordFoundAnywhere", "xx RTP_T2MI yy", {RTP_T2MI, "RTP_T2MI", "yy", 11, 22}},
        SetServerCase{"UdpTestedBeforeRtp", "RTPUDP 1.2.3.4 5\n", {UDP, "1.2.3.4", "5", 11, 22}},
        SetServerCase{"UdpT2miTestedBeforeRtpT2mi", "RTP_T2MI UDP_T2MI 7\n", {UDP_T2MI, "UDP_T2MI", "7", 11, 22}},
        SetServerCase{"NoProtocolWordKeepsProtocol", "TCP 1.2.3.4 5\n", {RTP, "1.2.3.4", "5", 11, 22}},
        SetServerCase{"UnreadablePidKept", "UDP_T2MI 1.2.3.4 5 abc 7\n", {UDP_T2MI, "1.2.3.4", "5", 11, 7}},
        SetServerCase{"OutOfRangePidKept", "UDP_T2MI 1.2.3.4 5 2147483648 -2147483648\n",
                      {UDP_T2MI, "1.2.3.4", "5", 11, INT_MIN}},
        SetServerCase{"HugeNumberKept", "UDP_T2MI 1.2.3.4 5 7 99999999999999999999999\n", {UDP_T2MI, "1.2.3.4", "5", 7, 22}},
        SetServerCase{"NumbersReadLikeStoi", "UDP_T2MI 1.2.3.4 5 +12 0x5\n", {UDP_T2MI, "1.2.3.4", "5", 12, 0}},
        SetServerCase{"NumberEndsAtNonDigit", "RTP_T2MI 1.2.3.4 5 4096\r\n 3\r\n", {RTP_T2MI, "1.2.3.4", "5", 4096, 3}},
        SetServerCase{"EmptyArgument", "", {RTP, "239.0.0.1", "1234", 11, 22}}),
    [](const ::testing::TestParamInfo<SetServerCase> &info) { return info.param.name; });

TEST(ServerReply, NamesEachProtocol)
{
    data.streamAddress = "239.0.0.1";
    data.streamPort = "1234";
    const struct {
        protocol value;
        const char *reply;
    } cases[] = {
        {UDP, "UDP 239.0.0.1 1234\n"},
        {RTP, "RTP 239.0.0.1 1234\n"},
        {UDP_T2MI, "UDP_T2MI 239.0.0.1 1234\n"},
        {RTP_T2MI, "RTP_T2MI 239.0.0.1 1234\n"},
        {static_cast<protocol>(7), "239.0.0.1 1234\n"},
    };
    for (const auto &c : cases) {
        data.streamProtocol = c.value;
        EXPECT_EQ(ServerReply(), c.reply) << "protocol " << c.value;
    }
}

} // namespace
