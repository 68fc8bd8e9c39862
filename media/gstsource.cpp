#include "gstsource.h"

#include "gstimpl.h"
#include "system/network.h"
#include "system/tools.h"

#include <QDebug>

#include <cctype>
#include <climits>

namespace {


// The settings shared by the UDP element of both IP sources. The address
// is set only for a multicast group (first number above 223) written as a
// dotted address: the element would look any other text up as a host name,
// a DNS query from the command loop. A port that is not a number leaves
// the element on a free port: the pipeline then simply receives nothing.
GstElement *makeUdpsrc(const std::string &address, const std::string &port, const std::string &multicastInterface,
                       GstCaps *caps)
{
    GstElement *udpsrc = gst_element_factory_make("udpsrc", "udpsrc1");
    if (!udpsrc)
        return nullptr;
    int32_t firstOctet = 0;
    if (readLeadingInt(address, &firstOctet) && firstOctet > 223) {
        if (isDottedIpv4(address))
            g_object_set(udpsrc, "address", address.c_str(), nullptr);
        else
            qDebug() << "udpsource: address" << address.c_str() << "is not a dotted IPv4 address: not used";
    }
    int32_t portNumber = 0;
    if (!readLeadingInt(port, &portNumber) || portNumber < 0 || portNumber > 65535) {
        qDebug() << "udpsource: port" << port.c_str() << "is not a UDP port";
        portNumber = 0;
    }
    g_object_set(udpsrc, "port", portNumber, "buffer-size", 30000000, "do-timestamp", FALSE, "multicast-iface",
                 multicastInterface.c_str(), nullptr);
    if (caps)
        g_object_set(udpsrc, "caps", caps, nullptr);
    return udpsrc;
}

// What to set the int property `name` of `element` to for the setting
// `wanted`: the setting when the property's range holds it, the
// property's default otherwise ("server=" takes any 32-bit number, a
// stream carries a 13-bit PID and an 8-bit PLP). False when the element
// has no int property of that name.
bool valueInRange(GstElement *element, const char *name, int wanted, int *value)
{
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (!pspec || !G_IS_PARAM_SPEC_INT(pspec))
        return false;
    const GParamSpecInt *range = G_PARAM_SPEC_INT(pspec);
    *value = wanted;
    if (wanted < range->minimum || wanted > range->maximum) {
        qDebug() << "t2mi:" << name << wanted << "is outside" << range->minimum << "to" << range->maximum
                 << ", using" << range->default_value;
        *value = range->default_value;
    }
    return true;
}

// The decapsulator of an IP source whose UDP element is `udpsrc`, or null
// without T2-MI settings or without the "t2mi" factory: the source then
// carries the stream as it comes.
GstElement *makeDecapsulator(GstElement *udpsrc, T2MI_Config_Struct *t2mi)
{
    if (!t2mi)
        return nullptr;
    g_object_set(udpsrc, "do-timestamp", TRUE, nullptr);
    GstElement *decapsulator = gst_element_factory_make("t2mi", "t2mi");
    if (!decapsulator) {
        qDebug() << "no \"t2mi\" element: the stream is not decapsulated";
        return nullptr;
    }
    int pid = 0;
    int plpid = 0;
    if (valueInRange(decapsulator, "pid", t2mi->pid, &pid) && valueInRange(decapsulator, "plpid", t2mi->plpid, &plpid))
        g_object_set(decapsulator, "pid", pid, "plpid", plpid, nullptr);
    return decapsulator;
}

// Copies at most `capacity` bytes of the decapsulator's "frame", a copy
// of its last T2-MI packet with one unsigned char per value.
unsigned int copyT2miFrame(GstElement *decapsulator, unsigned char *buffer, unsigned int capacity)
{
    if (!buffer || !decapsulator)
        return 0;
    GValueArray *frame = nullptr;
    g_object_get(decapsulator, "frame", &frame, nullptr);
    if (!frame)
        return 0;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    unsigned int count = 0;
    while (count < frame->n_values && count < capacity) {
        const GValue *byte = g_value_array_get_nth(frame, count);
        if (!G_VALUE_HOLDS_UCHAR(byte))
            break;
        buffer[count++] = g_value_get_uchar(byte);
    }
    g_value_array_free(frame);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return count;
}

} // namespace


gstsource::~gstsource() = default;

void gstsource::finishBin(GstElement *bin, GstElement *last)
{
    GstPad *pad = last ? gst_element_get_static_pad(last, "src") : nullptr;
    if (pad) {
        GstPad *ghost = gst_ghost_pad_new("src", pad);
        gst_pad_set_active(ghost, TRUE);
        gst_element_add_pad(bin, ghost);
        gst_object_unref(pad);
    }
    m_pGstImpl = new gstImpl(bin);
}

int gstsource::getProgramNumber(int index) { return m_pGstImpl->getProgramNumber(index); }
void gstsource::play(int programNumber) { m_pGstImpl->play(programNumber); }
void gstsource::scanStream() { m_pGstImpl->scan(); }
void gstsource::recordStream(std::string location) { m_pGstImpl->record(location); }
bool gstsource::recording() { return m_pGstImpl->recording(); }
void gstsource::stop() { m_pGstImpl->stop(); }
void gstsource::sendStream() { m_pGstImpl->sendStream(); }
void gstsource::debugdotfile(std::string fileName) { m_pGstImpl->debugdotfile(fileName); }
std::vector<uint8_t> gstsource::getPAT() { return m_pGstImpl->getPAT(); }
bool gstsource::getPMT(std::vector<uint8_t> *out) { return m_pGstImpl->getPMT(out); }
std::vector<uint8_t> gstsource::getNIT() { return m_pGstImpl->getNIT(); }
void gstsource::status(std::string *out) { m_pGstImpl->status(out); }
int gstsource::getTotalNumberOfProgramsFound() { return m_pGstImpl->getTotalNumberOfProgramsFound(); }
int gstsource::getVideoDecodedWidth() { return m_pGstImpl->getVideoDecodedWidth(); }
int gstsource::getVideoDecodedHeight() { return m_pGstImpl->getVideoDecodedHeight(); }
GstCaps *gstsource::getVideoDecodedCaps() { return m_pGstImpl->getVideoDecodedCaps(); }
GstCaps *gstsource::getAudioDecodedCaps() { return m_pGstImpl->getAudioDecodedCaps(); }

std::vector<uint8_t> *gstsource::getStreamInformation()
{
    std::vector<uint8_t> sdt = m_pGstImpl->getSDT();
    if (sdt.empty())
        return nullptr;
    static const char prefix[] = "<SDT>";
    m_streamInformation.assign(prefix, prefix + 5);
    m_streamInformation.insert(m_streamInformation.end(), sdt.begin(), sdt.end());
    return &m_streamInformation;
}

filesource::filesource(std::string location)
{
    qDebug() << "------------------filesource constr ------------------";
    m_pFilesrc = gst_element_factory_make("filesrc", "filesrc1");
    if (m_pFilesrc)
        g_object_set(m_pFilesrc, "location", location.c_str(), "blocksize", 18800, nullptr);
    m_pBin = gst_bin_new("my_bin");
    if (m_pFilesrc)
        gst_bin_add(GST_BIN(m_pBin), m_pFilesrc);
    finishBin(m_pBin, m_pFilesrc);
}

filesource::~filesource()
{
    qDebug() << "------------------filesource Destruct ------------------";
    delete m_pGstImpl;
}

pciesource::pciesource()
{
    qDebug() << "------------------pciesource Construct ------------------";
    m_pPciesrc = gst_element_factory_make("pciesrc", "my_pciesrc");
    if (m_pPciesrc)
        g_object_set(m_pPciesrc, "do-timestamp", FALSE, "blocksize", 18800, nullptr);
    m_pBin = gst_bin_new("my_bin");
    if (m_pPciesrc)
        gst_bin_add(GST_BIN(m_pBin), m_pPciesrc);
    finishBin(m_pBin, m_pPciesrc);
}

pciesource::~pciesource()
{
    qDebug() << "------------------pciesource Destruct ------------------";
    delete m_pGstImpl;
}

udpsource::udpsource(std::string address, std::string port, T2MI_Config_Struct *t2mi,
                     const std::string &multicastInterface)
{
    removeLineEnds(&address);
    removeLineEnds(&port);
    qDebug() << "------------------udpsource constr ------------------";
    m_pUdpsrc = makeUdpsrc(address, port, multicastInterface, nullptr);
    if (m_pUdpsrc)
        m_pT2mi = makeDecapsulator(m_pUdpsrc, t2mi);
    m_pBin = gst_bin_new("my_bin");
    if (m_pUdpsrc)
        gst_bin_add(GST_BIN(m_pBin), m_pUdpsrc);
    if (m_pT2mi) {
        gst_bin_add(GST_BIN(m_pBin), m_pT2mi);
        gst_element_link(m_pUdpsrc, m_pT2mi);
    }
    finishBin(m_pBin, m_pT2mi ? m_pT2mi : m_pUdpsrc);
}

udpsource::~udpsource()
{
    qDebug() << "------------------udpsource Destruct ------------------";
    delete m_pGstImpl;
}

unsigned int udpsource::GetT2MIFrame(unsigned char *buffer, unsigned int capacity)
{
    return copyT2miFrame(m_pT2mi, buffer, capacity);
}

rtpsource::rtpsource(std::string address, std::string port, T2MI_Config_Struct *t2mi,
                     const std::string &multicastInterface)
{
    removeLineEnds(&address);
    removeLineEnds(&port);
    qDebug() << "------------------rtpsource constr ------------------";
    GstCaps *caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate",
                                        G_TYPE_INT, 90000, "encoding-name", G_TYPE_STRING, "MP2T-ES", nullptr);
    m_pUdpsrc = makeUdpsrc(address, port, multicastInterface, caps);
    gst_caps_unref(caps);
    m_pRtpDepay = gst_element_factory_make("rtpmp2tdepay", "rtpmp2tdepay1");
    // Without the depayloader there is nothing to put the decapsulator after.
    if (m_pUdpsrc && m_pRtpDepay)
        m_pT2mi = makeDecapsulator(m_pUdpsrc, t2mi);
    m_pBin = gst_bin_new("my_bin");
    if (m_pUdpsrc && m_pRtpDepay) {
        gst_bin_add_many(GST_BIN(m_pBin), m_pUdpsrc, m_pRtpDepay, nullptr);
        gst_element_link(m_pUdpsrc, m_pRtpDepay);
    }
    if (m_pT2mi && m_pRtpDepay) {
        gst_bin_add(GST_BIN(m_pBin), m_pT2mi);
        gst_element_link(m_pRtpDepay, m_pT2mi);
    }
    finishBin(m_pBin, m_pT2mi ? m_pT2mi : m_pRtpDepay);
}

rtpsource::~rtpsource()
{
    qDebug() << "------------------rtpsource Destruct ------------------";
    delete m_pGstImpl;
}

unsigned int rtpsource::GetT2MIFrame(unsigned char *buffer, unsigned int capacity)
{
    return copyT2miFrame(m_pT2mi, buffer, capacity);
}

gstsource *createIpSource(const MyData &settings)
{
    T2MI_Config_Struct *t2mi = const_cast<T2MI_Config_Struct *>(&settings.t2mi);
    const std::string multicastInterface = portInterfaceName(settings.vlanOn, settings.vlanId);
    switch (settings.streamProtocol) {
    case UDP:
        return new udpsource(settings.streamAddress, settings.streamPort, nullptr, multicastInterface);
    case RTP:
        return new rtpsource(settings.streamAddress, settings.streamPort, nullptr, multicastInterface);
    case UDP_T2MI:
        return new udpsource(settings.streamAddress, settings.streamPort, t2mi, multicastInterface);
    case RTP_T2MI:
        return new rtpsource(settings.streamAddress, settings.streamPort, t2mi, multicastInterface);
    }
    return nullptr;
}
