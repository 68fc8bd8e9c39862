#pragma once
// The daemon's replies other than sections, decoded from their bytes.
// Every decoder checks the length before it reads and says false for
// bytes that are not that reply; none of them throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace z540ctl {

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no
// reflection, no final XOR): over data followed by its own CRC it gives 0.
uint32_t crc32Mpeg2(const uint8_t *data, size_t size);
uint32_t crc32Mpeg2(const std::string &bytes);

// What the daemon sends first, once, when it has opened the line.
inline constexpr const char greeting[] = "HELLO !\r\n";

// "not connected\n": the board's port is not up and running.
extern const char *const notConnectedReply;

// "getethernetmes?": seven little-endian int32, measured over the last second.
constexpr size_t measurementSize = 28;
struct Measurement {
    int32_t receiving = 0;        // 1 when fresh: a packet within the last second and a window measured
                                  // since the measurement started; 0 and all figures 0 otherwise
    int32_t bitRate = 0;          // of the last window (about a second), bits per second, whole Ethernet frames
    int32_t delayFactorMs = 0;    // MDI delay factor of that window: whole ms, at least 1
    int32_t continuityErrors = 0; // discontinuities in that window (a single duplicate packet is none)
    int32_t tsPacketSize = 0;     // 188, 204 or 0
    int32_t tsPacketsPerDatagram = 0;
    int32_t constant = 0;         // always 10
};
bool decodeMeasurement(const std::string &bytes, Measurement *measurement);

// "getiat?": "%lld;" per value, oldest first; false for anything else,
// an empty reply included.
bool parseIats(const std::string &bytes, std::vector<long long> *values);

// "server?": "PROTOCOL ADDRESS PORT\n".
struct Server {
    std::string protocol; // "UDP", "RTP", "UDP_T2MI" or "RTP_T2MI"
    std::string address;
    int port = 0;
    // For "server=" with a T2-MI protocol: the T2-MI PID and PLP (-1: not sent).
    int t2miPid = -1;
    int t2miPlp = -1;
};
bool parseServer(const std::string &line, Server *server);
// The protocol words the daemon knows.
inline constexpr const char *protocolWords[] = {"UDP", "RTP", "UDP_T2MI", "RTP_T2MI"};
bool isProtocolWord(const std::string &word);

// "interface?": "ADDRESS NETMASK\n".
struct InterfaceStatus {
    std::string address;
    std::string netmask;
};
bool parseInterfaceStatus(const std::string &line, InterfaceStatus *status);

// "version?" and "!07_V_&": "SV: SOFTWARE FPGA: FPGA\n".
struct Version {
    std::string software; // "mx8 1.4"
    std::string fpga;     // the bitfile's date and " done=OK"/" done=NOK", or why there is none
};
bool parseVersion(const std::string &line, Version *version);

// "!07_A_&": "*17_a.FL:02_NS:PP$_DS:SS".
constexpr size_t ebsStatusSize = 24;
struct EbsStatus {
    unsigned programs = 0; // in the PAT
    unsigned service = 0;  // the last N of "!0C_D_IX:"
};
bool parseEbsStatus(const std::string &bytes, EbsStatus *status);

// "!07_E_&": "*32_e.DI:VVVV_WWWW_HHHH_0000_AAAA_0000_0000_0000_$".
constexpr size_t ebsDecoderSize = 50;
struct EbsDecoder {
    unsigned video = 0; // 1 MPEG-1/2, 2 H.264, 3 MPEG-4 part 2, 8 VP6, 10 VP8, 14 VP9, 15 H.265, 0 none
    unsigned width = 0;
    unsigned height = 0;
    unsigned audio = 0; // 1 AAC, 2 AC-3, 3-5 MPEG-1 layers 1-3, 7 E-AC-3, 11 AC-4, 0 none
};
bool parseEbsDecoder(const std::string &bytes, EbsDecoder *decoder);

// "!0C_D_IX:" and "!16_O_AX:" answer fixed texts.
extern const char *const ebsPlayReply;       // "*0C_d.SX"
extern const char *const ebsAudioLevelReply; // "*07_o.$"

// "streaminfo?": the SDT section comes after this.
inline constexpr const char sdtPrefix[] = "<SDT>";

// "!0C_L_IX:": "Service" and N in decimal.
inline constexpr const char serviceNamePrefix[] = "Service";
bool parseServiceName(const std::string &bytes, unsigned *number);
// "PVR_reclist": "reclist file:" SIZE " Bytes".
bool parseReclist(const std::string &bytes, long long *size);
// "PVR_export": "PVR_export_ok\n".
extern const char *const exportTakenReply;

// "t2miframe?": one T2-MI packet, header to CRC.
constexpr size_t t2miHeaderSize = 6;
constexpr size_t t2miCrcSize = 4;
struct T2miPacket {
    uint8_t type = 0;
    uint8_t count = 0;
    uint8_t superframe = 0;
    unsigned payloadBits = 0;
    size_t size = 0; // header, payload and CRC
    bool crcOk = false;
};
enum class T2miRead { ok, truncated };
// The packet at `data`; `packet->size` tells where the next one begins.
// truncated when fewer bytes than its header (or its header's length) are there.
T2miRead readT2miPacket(const uint8_t *data, size_t size, T2miPacket *packet);

// The DAB frame exchange: frames of 117 bytes both ways.
constexpr size_t dabFrameSize = 117;

} // namespace z540ctl
