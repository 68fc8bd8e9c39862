#pragma once

#include "settings/mydata.h"

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

class gstImpl;

// A stream source: a bin delivering an MPEG transport stream on its ghost
// pad "src", and the pipeline engine around it. Every pipeline operation
// and table query of the command handlers passes through the active
// source `instance`.
class gstsource {
public:
    virtual ~gstsource();

    int getProgramNumber(int index);
    void play(int programNumber);
    void scanStream();
    void recordStream(std::string location);
    // The record branch has its file open and writes to it.
    bool recording();
    void stop();
    void sendStream();
    void debugdotfile(std::string fileName);
    std::vector<uint8_t> getPAT();
    // False when no PMT of the program last played is stored.
    bool getPMT(std::vector<uint8_t> *out);
    std::vector<uint8_t> getNIT();
    void status(std::string *out);
    int getTotalNumberOfProgramsFound();
    int getVideoDecodedWidth();
    int getVideoDecodedHeight();
    // New references the caller releases; null until the decoder saw them.
    GstCaps *getVideoDecodedCaps();
    GstCaps *getAudioDecodedCaps();
    // "<SDT>" followed by the last SDT section; null while none came. The
    // pointer stays valid until the next call or the source's end.
    std::vector<uint8_t> *getStreamInformation();

protected:
    gstsource() = default;
    // The last step of every constructor: the ghost pad "src" on `last`,
    // the bin `bin` put in a new engine.
    void finishBin(GstElement *bin, GstElement *last);

    gstImpl *m_pGstImpl = nullptr;
    std::vector<uint8_t> m_streamInformation;
};

// The recording on the SD card.
class filesource : public gstsource {
public:
    explicit filesource(std::string location);
    ~filesource() override;

private:
    GstElement *m_pFilesrc;
    GstElement *m_pBin;
};

// The FPGA's stream over PCIe.
class pciesource : public gstsource {
public:
    pciesource();
    ~pciesource() override;

private:
    GstElement *m_pPciesrc;
    GstElement *m_pBin;
};

// An IP stream over plain UDP, unicast or multicast, optionally T2-MI
// decapsulated. A multicast group is received on `multicastInterface`,
// the port or its VLAN interface.
class udpsource : public gstsource {
public:
    udpsource(std::string address, std::string port, T2MI_Config_Struct *t2mi, const std::string &multicastInterface);
    ~udpsource() override;

    // Copies at most `capacity` bytes of the decapsulator's last T2-MI
    // packet into `buffer` and returns the count; 0 without a decapsulator
    // or a buffer, the buffer then untouched.
    unsigned int GetT2MIFrame(unsigned char *buffer, unsigned int capacity);
    // The source's bin, for looking at how it was built.
    GstElement *bin() const { return m_pBin; }

private:
    GstElement *m_pUdpsrc = nullptr;
    GstElement *m_pT2mi = nullptr;
    GstElement *m_pBin = nullptr;
};

// An IP stream of MPEG-TS in RTP, optionally T2-MI decapsulated.
class rtpsource : public gstsource {
public:
    rtpsource(std::string address, std::string port, T2MI_Config_Struct *t2mi, const std::string &multicastInterface);
    ~rtpsource() override;

    // As udpsource::GetT2MIFrame.
    unsigned int GetT2MIFrame(unsigned char *buffer, unsigned int capacity);
    GstElement *bin() const { return m_pBin; }

private:
    GstElement *m_pUdpsrc = nullptr;
    GstElement *m_pRtpDepay = nullptr;
    GstElement *m_pT2mi = nullptr;
    GstElement *m_pBin = nullptr;
};

// The source the settings select: UDP or RTP by the protocol, with the
// T2-MI settings for the T2-MI protocols, receiving on the port of the
// settings' VLAN; null for any other protocol.
gstsource *createIpSource(const MyData &settings);
