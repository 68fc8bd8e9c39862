// The controller library's framing and decoders on any bytes: each reads
// only the bytes it is given, and what it tells fits inside them.

#include "client/replies.h"
#include "client/replyend.h"
#include "client/sections.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    z540ctl::ReplyForm form;
    form.shape = static_cast<z540ctl::ReplyShape>(data[0] % 6);
    form.fenced = data[0] & 0x08;
    form.mayBeNotConnected = data[0] & 0x10;
    form.prefix = data[0] & 0x20 ? "<SDT>" : "";
    form.size = data[0] >> 2;
    const z540ctl::Framed framed = z540ctl::frameReply(form, bytes);
    if (framed.framing == z540ctl::Framing::complete && framed.replySize > bytes.size())
        abort();

    size_t at = 0;
    for (const z540ctl::SectionRead &read : z540ctl::readSections(bytes)) {
        at += read.consumed;
        if (at > bytes.size() || read.consumed == 0)
            abort();
        z540ctl::Pat pat;
        z540ctl::Pmt pmt;
        z540ctl::Sdt sdt;
        z540ctl::Nit nit;
        z540ctl::decodePat(read.section, &pat);
        z540ctl::decodePmt(read.section, &pmt);
        z540ctl::decodeSdt(read.section, &sdt);
        z540ctl::decodeNit(read.section, &nit);
    }
    z540ctl::T2miPacket packet;
    if (z540ctl::readT2miPacket(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &packet) ==
            z540ctl::T2miRead::ok &&
        packet.size > bytes.size())
        abort();
    z540ctl::dvbText(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());

    z540ctl::Server server;
    z540ctl::InterfaceStatus status;
    z540ctl::Version version;
    z540ctl::EbsStatus ebs;
    z540ctl::EbsDecoder decoder;
    z540ctl::Measurement measurement;
    std::vector<long long> iats;
    unsigned number = 0;
    long long recording = 0;
    z540ctl::parseServer(bytes, &server);
    z540ctl::parseInterfaceStatus(bytes, &status);
    z540ctl::parseVersion(bytes, &version);
    z540ctl::parseEbsStatus(bytes, &ebs);
    z540ctl::parseEbsDecoder(bytes, &decoder);
    z540ctl::decodeMeasurement(bytes, &measurement);
    z540ctl::parseIats(bytes, &iats);
    z540ctl::parseServiceName(bytes, &number);
    z540ctl::parseReclist(bytes, &recording);
    z540ctl::fenceAnswerSize(bytes, data[0] % (bytes.size() + 1));
    return 0;
}
