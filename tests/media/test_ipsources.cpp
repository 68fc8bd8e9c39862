// The IP sources in this process: how their bins are built with and
// without the decapsulator, what they set on it, and the T2-MI frame they
// hand out, with the project's plugin through a private registry.

#include "settings/mydata.h"
#include "media/gstsource.h"
#include "t2miencapsulator.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// GLib warnings and criticals of the whole process, counted and then
// written as usual.
std::atomic<int> glibComplaints{0};

// Once installed, this sees the messages of every thread, streaming threads included, which is why
// the counter is atomic.
GLogWriterOutput countingWriter(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer user)
{
    // The level is a bit mask that can carry extra flags, such as the fatal one, so it is tested
    // with a mask and not compared for equality.
    if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))
        ++glibComplaints;
    return g_log_writer_default(level, fields, count, user);
}

// GoogleTest runs this SetUp before the first test, so no case has to initialise GStreamer itself.
class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Set ahead of gst_init, so that complaints raised while GStreamer starts pass through the
        // counter too.
        g_log_set_writer_func(countingWriter, nullptr, nullptr);
        // gst_init reads the plugin path and the registry file while it builds its registry; set
        // after it, they would come too late for the plugin to be found.
        g_setenv("GST_PLUGIN_PATH", Z540_PLUGIN_DIR, TRUE);
        g_setenv("GST_REGISTRY", Z540_GST_REGISTRY, TRUE);
#ifdef Z540_SANITIZED
        // GStreamer then scans plugins in this process instead of starting a helper process for
        // it.
        g_setenv("GST_REGISTRY_FORK", "no", TRUE);
#endif
        gst_init(nullptr, nullptr);
    }
};
// The variable exists to make the call run before main. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

enum class Kind { Udp, Rtp };

// A null `t2mi` asks for the chain without the decapsulator. Callers declare their settings before
// the source, so that the struct outlives it.
std::unique_ptr<gstsource> makeSource(Kind kind, const std::string &port, T2MI_Config_Struct *t2mi)
{
    if (kind == Kind::Udp)
        return std::make_unique<udpsource>("127.0.0.1", port, t2mi, "eth0");
    return std::make_unique<rtpsource>("127.0.0.1", port, t2mi, "eth0");
}

// Works for the two IP sources only: whatever is not a udpsource is taken to be an rtpsource.
// Callers treat the bin as borrowed and never unref it; it must not be used after the source is
// gone.
GstElement *binOf(gstsource *source)
{
    if (auto *udp = dynamic_cast<udpsource *>(source))
        return udp->bin();
    return dynamic_cast<rtpsource *>(source)->bin();
}

unsigned int frameOf(gstsource *source, unsigned char *buffer, unsigned int capacity)
{
    if (auto *udp = dynamic_cast<udpsource *>(source))
        return udp->GetT2MIFrame(buffer, capacity);
    return dynamic_cast<rtpsource *>(source)->GetT2MIFrame(buffer, capacity);
}

// The name of the element the bin's ghost pad "src" leads to.
std::string ghostTargetOf(GstElement *bin)
{
    // The pad, its target and the target's parent each come with a reference of their own, given
    // back as soon as the next step is reached. The texts in parentheses take the place of a name,
    // so a failed comparison shows which link was missing.
    GstPad *ghost = gst_element_get_static_pad(bin, "src");
    if (!ghost)
        return "(no ghost pad)";
    GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(ghost));
    gst_object_unref(ghost);
    if (!target)
        return "(no target)";
    GstElement *parent = gst_pad_get_parent_element(target);
    gst_object_unref(target);
    // GST_OBJECT_NAME points into the element, so the name is copied before the element is
    // released.
    std::string name = parent ? GST_OBJECT_NAME(parent) : "(no element)";
    if (parent)
        gst_object_unref(parent);
    return name;
}

// Counts direct children only: a bin nested in this one would count as one element.
int elementsIn(GstElement *bin) { return static_cast<int>(GST_BIN(bin)->numchildren); }

// One chain to build: what is asked for (`kind`, `t2mi`, `factoryPresent`), then what must come
// out (`ghostTarget`, `elements`).
struct BinCase {
    const char *name;
    Kind kind;
    bool t2mi;
    bool factoryPresent;
    std::string ghostTarget;
    int elements;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of its bytes.
void PrintTo(const BinCase &c, std::ostream *out) { *out << c.name; }

class SourceBins : public ::testing::TestWithParam<BinCase> {
protected:
    void TearDown() override
    {
        // The registry is shared by the whole process, so a factory left out would break later
        // cases that need it. TearDown also runs after a failed ASSERT in the test body.
        if (m_pRemovedFactory)
            gst_registry_add_feature(gst_registry_get(), m_pRemovedFactory);
    }
    // Takes the "t2mi" factory out of this process's registry until the case ends.
    void removeT2miFactory()
    {
        GstRegistry *registry = gst_registry_get();
        // The lookup returns a reference, which keeps the factory alive while the registry no
        // longer holds it.
        m_pRemovedFactory = gst_registry_lookup_feature(registry, "t2mi");
        // A failed ASSERT here leaves only this helper, not the test; the pointer is then still
        // null and TearDown has nothing to put back.
        ASSERT_NE(m_pRemovedFactory, nullptr) << "the plugin from the build tree is loaded";
        gst_registry_remove_feature(registry, m_pRemovedFactory);
    }
    GstPluginFeature *m_pRemovedFactory = nullptr;
};

TEST_P(SourceBins, GhostPadOnTheLastElementOfTheChain)
{
    const BinCase &c = GetParam();
    if (!c.factoryPresent)
        removeT2miFactory();
    // Checks the premise in both directions: the plugin was really found where a case counts on
    // it, and is really gone where a case removed it.
    ASSERT_EQ(gst_element_factory_find("t2mi") != nullptr, c.factoryPresent);
    T2MI_Config_Struct settings{4096, 0};
    // Read before the source is built and compared after it is destroyed, so that complaints from
    // construction, reads and teardown all count.
    const int complaintsBefore = glibComplaints;
    std::unique_ptr<gstsource> source = makeSource(c.kind, "5999", c.t2mi ? &settings : nullptr);

    EXPECT_EQ(ghostTargetOf(binOf(source.get())), c.ghostTarget);
    EXPECT_EQ(elementsIn(binOf(source.get())), c.elements);
    // A non-zero fill makes a stray write visible, even one that only clears the buffer.
    std::vector<unsigned char> buffer(64, 0xA5);
    EXPECT_EQ(frameOf(source.get(), buffer.data(), 64), 0u) << "no decapsulator, or no T2-MI packet seen yet";
    EXPECT_EQ(buffer, std::vector<unsigned char>(64, 0xA5)) << "the buffer is left untouched";
    EXPECT_EQ(frameOf(source.get(), nullptr, 64), 0u);
    source.reset();
    EXPECT_EQ(glibComplaints, complaintsBefore);
}

// The plain UDP chain is one element; RTP adds the depayloader and T2-MI the decapsulator, so
// RtpT2mi has 1 + 1 + 1 = 3. Without the factory the T2-MI cases must equal the plain ones:
// RtpT2miWithoutTheFactory expects the same target and count as RtpPlain.
INSTANTIATE_TEST_SUITE_P(
    Chains, SourceBins,
    ::testing::Values(BinCase{"UdpPlain", Kind::Udp, false, true, "udpsrc1", 1},
                      BinCase{"UdpT2mi", Kind::Udp, true, true, "t2mi", 2},
                      BinCase{"UdpT2miWithoutTheFactory", Kind::Udp, true, false, "udpsrc1", 1},
                      BinCase{"RtpPlain", Kind::Rtp, false, true, "rtpmp2tdepay1", 2},
                      BinCase{"RtpT2mi", Kind::Rtp, true, true, "t2mi", 3},
                      BinCase{"RtpT2miWithoutTheFactory", Kind::Rtp, true, false, "rtpmp2tdepay1", 2}),
    [](const ::testing::TestParamInfo<BinCase> &info) { return info.param.name; });

// The source the settings select receives a multicast group on the port,
// or on its VLAN interface when the settings have the VLAN on.
TEST(IpSourceSettings, MulticastInterfaceFollowsTheVlanOfTheSettings)
{
    // With the VLAN on, the interface is the base name, a dot and the ID: "eth0" and "7" give
    // "eth0.7". With it off the ID is ignored, though it is still set.
    const struct {
        protocol streamProtocol;
        bool vlanOn;
        const char *vlanId;
        const char *multicastInterface;
    } cases[] = {
        {UDP, false, "100", "eth0"},     {UDP, true, "100", "eth0.100"}, {RTP, true, "7", "eth0.7"},
        {UDP_T2MI, true, "20", "eth0.20"}, {RTP_T2MI, false, "20", "eth0"},
    };
    for (const auto &c : cases) {
        MyData settings;
        settings.streamProtocol = c.streamProtocol;
        settings.streamAddress = "239.0.0.1";
        settings.streamPort = "5997";
        settings.vlanOn = c.vlanOn;
        settings.vlanId = c.vlanId;
        std::unique_ptr<gstsource> source(createIpSource(settings));
        ASSERT_NE(source, nullptr);
        GstElement *udpsrc = gst_bin_get_by_name(GST_BIN(binOf(source.get())), "udpsrc1");
        ASSERT_NE(udpsrc, nullptr);
        gchar *multicastInterface = nullptr;
        // g_object_get hands out a copy of the string, so it stays valid after the element is
        // released and has to be freed here.
        g_object_get(udpsrc, "multicast-iface", &multicastInterface, nullptr);
        gst_object_unref(udpsrc);
        EXPECT_STREQ(multicastInterface, c.multicastInterface)
            << "protocol " << c.streamProtocol << ", VLAN " << (c.vlanOn ? "on" : "off");
        g_free(multicastInterface);
    }
}

// "server=" takes any 32-bit number; the element takes a PID of 0 to 8190
// and a PLP of 0 to 255. A number outside leaves that property on the
// element's default (PID 4096, PLP 0), and GLib is never asked to refuse one.
struct RangeCase {
    const char *name;
    T2MI_Config_Struct settings;
    int pid;
    int plpid;
};

void PrintTo(const RangeCase &c, std::ostream *out) { *out << c.name; }

class DecapsulatorSettings : public ::testing::TestWithParam<RangeCase> {};

TEST_P(DecapsulatorSettings, OutOfRangeKeepsTheDefaultWithoutAWarning)
{
    const RangeCase &c = GetParam();
    T2MI_Config_Struct settings = c.settings;
    for (Kind kind : {Kind::Udp, Kind::Rtp}) {
        const int complaintsBefore = glibComplaints;
        std::unique_ptr<gstsource> source = makeSource(kind, "5998", &settings);
        GstElement *decapsulator = gst_bin_get_by_name(GST_BIN(binOf(source.get())), "t2mi");
        ASSERT_NE(decapsulator, nullptr);
        // -1 lies outside both properties' ranges, so a value that was never read cannot pass for
        // an expected one.
        int pid = -1;
        int plpid = -1;
        g_object_get(decapsulator, "pid", &pid, "plpid", &plpid, nullptr);
        gst_object_unref(decapsulator);
        EXPECT_EQ(pid, c.pid);
        EXPECT_EQ(plpid, c.plpid);
        source.reset();
        // GObject answers an out-of-range g_object_set with a warning and leaves the property as
        // it was. The values alone would therefore look the same whether the source checked the
        // number or GObject refused it; only the count tells them apart.
        EXPECT_EQ(glibComplaints, complaintsBefore) << "no GLib warning or critical";
    }
}

// The two numbers are judged separately: {8191, 3} falls back to PID 4096 yet keeps PLP 3, and
// {200, 256} keeps PID 200 while the PLP becomes 0. "Limits" and "NullPid" sit on either side of
// the PID's upper bound.
INSTANTIATE_TEST_SUITE_P(
    Numbers, DecapsulatorSettings,
    ::testing::Values(RangeCase{"BothInRange", {100, 7}, 100, 7}, RangeCase{"Limits", {8190, 255}, 8190, 255},
                      RangeCase{"Zeros", {0, 0}, 0, 0}, RangeCase{"NullPid", {8191, 3}, 4096, 3},
                      RangeCase{"NegativePid", {-1, 3}, 4096, 3}, RangeCase{"PlpTooLarge", {200, 256}, 200, 0},
                      RangeCase{"NegativePlp", {200, -5}, 200, 0},
                      RangeCase{"Extremes", {INT_MAX, INT_MIN}, 4096, 0}),
    [](const ::testing::TestParamInfo<RangeCase> &info) { return info.param.name; });

// What the UDP element of both IP sources takes from the stored address
// and port: a multicast group only as a dotted address (any other text the
// element would look up as a host name, in the command loop), the port's
// leading number when it is one of 0 to 65535, else 0 (a free port).
struct UdpSettingsCase {
    const char *name;
    std::string address;
    std::string port;
    std::string elementAddress;
    int elementPort;
};

void PrintTo(const UdpSettingsCase &c, std::ostream *out) { *out << c.name; }

class UdpElementSettings : public ::testing::TestWithParam<UdpSettingsCase> {};

TEST_P(UdpElementSettings, OnlyADottedGroupAndAPortReachTheElement)
{
    const UdpSettingsCase &c = GetParam();
    // Both source types must treat the stored text alike, so each case runs through both.
    for (bool rtp : {false, true}) {
        std::unique_ptr<gstsource> source;
        if (rtp)
            source = std::make_unique<rtpsource>(c.address, c.port, nullptr, "eth0");
        else
            source = std::make_unique<udpsource>(c.address, c.port, nullptr, "eth0");
        GstElement *udpsrc = gst_bin_get_by_name(GST_BIN(binOf(source.get())), "udpsrc1");
        ASSERT_NE(udpsrc, nullptr);
        gchar *address = nullptr;
        int port = -1;
        g_object_get(udpsrc, "address", &address, "port", &port, nullptr);
        // The property may be null, and a std::string must not be built from a null pointer.
        EXPECT_EQ(std::string(address ? address : ""), c.elementAddress) << (rtp ? "RTP" : "UDP");
        EXPECT_EQ(port, c.elementPort) << (rtp ? "RTP" : "UDP");
        g_free(address);
        gst_object_unref(udpsrc);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stored, UdpElementSettings,
    ::testing::Values(UdpSettingsCase{"Group", "239.1.2.3", "5000", "239.1.2.3", 5000},
                      UdpSettingsCase{"UnicastIsNotSet", "10.0.0.1", "5000", "0.0.0.0", 5000},
                      UdpSettingsCase{"GroupWithAName", "239.1.2.3.example", "5000", "0.0.0.0", 5000},
                      UdpSettingsCase{"GroupWithATail", "239.1.1.1x", "5000", "0.0.0.0", 5000},
                      UdpSettingsCase{"FilterText", "239.1.2.3)or(1", "5000", "0.0.0.0", 5000},
                      UdpSettingsCase{"PortWord", "239.1.2.3", "port", "239.1.2.3", 0},
                      UdpSettingsCase{"PortTooLarge", "239.1.2.3", "99999", "239.1.2.3", 0},
                      UdpSettingsCase{"PortNegative", "239.1.2.3", "-1", "239.1.2.3", 0},
                      UdpSettingsCase{"PortEmpty", "239.1.2.3", "", "239.1.2.3", 0},
                      UdpSettingsCase{"PortLeadingNumber", "239.1.2.3", "5000x", "239.1.2.3", 5000}),
    [](const ::testing::TestParamInfo<UdpSettingsCase> &info) { return info.param.name; });

// A free UDP port of the loopback interface, as the system hands one out.
int freeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `address` is still zero, which asks the system to choose one; getsockname then
    // tells which it chose.
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    // Closed so that the source under test can bind the port itself.
    close(fd);
    return ntohs(address.sin_port);
}

void sendOnce(int fd, int port, const std::vector<uint8_t> &ts)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Seven transport stream packets make 1316 bytes, the usual load that fits an Ethernet frame.
    const size_t datagram = 7 * 188;
    for (size_t at = 0; at < ts.size(); at += datagram) {
        // The last datagram may be shorter: 3000 bytes go out as 1316, 1316 and 368.
        sendto(fd, ts.data() + at, std::min(datagram, ts.size() - at), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof(to));
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // lets the receiver keep up
    }
}

TEST(T2miFrame, CopiesTheLastPacketUpToTheCapacity)
{
    EncapsulatorSettings settings;
    settings.pid = 4096;
    settings.signalling = false;
    PlpSettings plp;
    plp.dataFieldBytes = {5000};
    settings.plps = {plp};
    std::vector<std::vector<uint8_t>> packets;
    // The hook only looks here: it copies each packet and changes nothing, so `packets` ends up as
    // the list of frames the source may rightly return.
    settings.damagePacket = [&](size_t, std::vector<uint8_t> &packet) { packets.push_back(packet); };
    const Encapsulated stream = encapsulate(settings, {makeTransportStream(7, 400)});
    ASSERT_GE(packets.size(), 2u);

    const int port = freeUdpPort();
    T2MI_Config_Struct t2mi{4096, 0};
    udpsource source("127.0.0.1", std::to_string(port), &t2mi, "eth0");
    source.scanStream();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<unsigned char> frame(100000);
    unsigned int size = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // UDP drops what arrives before the source listens, so the whole stream is sent again until a
    // frame is seen.
    while (size == 0 && std::chrono::steady_clock::now() < deadline) {
        sendOnce(fd, port, stream.ts);
        size = source.GetT2MIFrame(frame.data(), static_cast<unsigned int>(frame.size()));
    }
    close(fd);
    ASSERT_GT(size, 0u) << "a T2-MI packet came through in 20 s";
    // Stopped, the element keeps its last packet: every read gives the same.
    source.stop();
    // Read once more because the stream may have moved on since the loop's read; the comparisons
    // below need a frame that no longer changes.
    size = source.GetT2MIFrame(frame.data(), static_cast<unsigned int>(frame.size()));
    // Cut to the returned size, so that the search compares whole packets, length included.
    frame.resize(size);
    // Which packet came last depends on timing and on lost datagrams, so any packet of the stream
    // is accepted.
    EXPECT_NE(std::find(packets.begin(), packets.end(), frame), packets.end())
        << "a whole packet of the stream, " << size << " bytes";

    // Sixteen bytes with a stated capacity of 10 leave six guard bytes, which must still hold 0x5A
    // after the read.
    std::vector<unsigned char> small(16, 0x5A);
    // The return value is the number of bytes copied, not the packet's full length.
    EXPECT_EQ(source.GetT2MIFrame(small.data(), 10), 10u);
    EXPECT_TRUE(std::equal(small.begin(), small.begin() + 10, frame.begin()));
    EXPECT_EQ(std::vector<unsigned char>(small.begin() + 10, small.end()), std::vector<unsigned char>(6, 0x5A))
        << "nothing written past the capacity";
    EXPECT_EQ(source.GetT2MIFrame(small.data(), 0), 0u);
}

} // namespace
