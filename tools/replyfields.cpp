/*
 * Picks a parser by the words a command starts with and turns the reply's bytes into named JSON
 * values. The cases run from top to bottom, and the first one that matches and parses returns its
 * object. A refused parse raises no error: the caller sees only an object without fields. Nothing
 * is kept between calls.
 */
#include "tools/replyfields.h"

#include "client/commandwords.h"
#include "client/replies.h"
#include "tools/decode.h"

#include <cstring>

namespace {

// Searching backwards from position 0 can match only at index 0, so this is a prefix test that
// doesn't scan the rest of the text.
bool startsWith(const std::string &text, const char *word) { return text.rfind(word, 0) == 0; }

// All or nothing: the fields are added only once the whole reply has decoded.
JsonObject measurementFields(const std::string &bytes)
{
    z540ctl::Measurement m;
    JsonObject fields;
    if (!z540ctl::decodeMeasurement(bytes, &m))
        return fields;
    return fields.add("receiving", m.receiving)
        .add("bitRate", m.bitRate)
        .add("delayFactorMs", m.delayFactorMs)
        .add("continuityErrors", m.continuityErrors)
        .add("tsPacketSize", m.tsPacketSize)
        .add("tsPacketsPerDatagram", m.tsPacketsPerDatagram)
        .add("constant", m.constant);
}

JsonObject iatFields(const std::string &bytes)
{
    std::vector<long long> values;
    JsonObject fields;
    if (!z540ctl::parseIats(bytes, &values))
        return fields;
    // Computed only from a list that parsed; the raw values go out beside the statistics.
    const decode::IatStatistics s = decode::iatStatistics(values);
    return fields.add("count", (long long)s.count)
        .add("min", s.min)
        .add("median", s.median)
        .add("p99", s.p99)
        .add("max", s.max)
        .add("mean", s.mean)
        .add("values", values);
}

} // namespace

JsonObject replyFields(const std::string &command, const std::string &bytes)
{
    namespace words = z540ctl::words;
    JsonObject fields;
    // Tested before the command, because this reply takes precedence whichever command was sent.
    // It must match whole, not as a prefix.
    if (bytes == z540ctl::notConnectedReply)
        return fields.add("notConnected", true);
    // This case and the next return whatever their helper gives, so a reply that fails to decode
    // ends here with no fields.
    if (startsWith(command, words::measurement))
        return measurementFields(bytes);
    if (startsWith(command, words::interArrivalTimes))
        return iatFields(bytes);
    z540ctl::Server server;
    // The word is tested first, so the parser runs only for its own command; if it refuses the
    // bytes, control goes on to the tests below.
    if (startsWith(command, words::server) && z540ctl::parseServer(bytes, &server))
        return fields.add("protocol", server.protocol).add("address", server.address).add("port", server.port);
    z540ctl::InterfaceStatus status;
    if (startsWith(command, words::interfaceStatus) && z540ctl::parseInterfaceStatus(bytes, &status))
        return fields.add("address", status.address).add("netmask", status.netmask);
    z540ctl::Version version;
    // Two commands share one reply format, hence one parser.
    if ((startsWith(command, words::version) || startsWith(command, words::ebsVersion)) &&
        z540ctl::parseVersion(bytes, &version))
        return fields.add("software", version.software).add("fpga", version.fpga);
    z540ctl::EbsStatus ebsStatus;
    if (startsWith(command, words::ebsStatus) && z540ctl::parseEbsStatus(bytes, &ebsStatus))
        return fields.add("programs", ebsStatus.programs).add("service", ebsStatus.service);
    z540ctl::EbsDecoder decoder;
    if (startsWith(command, words::ebsDecoder) && z540ctl::parseEbsDecoder(bytes, &decoder))
        return fields.add("video", decoder.video)
            .add("width", decoder.width)
            .add("height", decoder.height)
            .add("audio", decoder.audio);
    unsigned service = 0;
    if (startsWith(command, words::ebsServiceName) && z540ctl::parseServiceName(bytes, &service))
        return fields.add("service", service);
    long long size = 0;
    if (startsWith(command, words::recordingSize) && z540ctl::parseReclist(bytes, &size))
        return fields.add("size", size);
    z540ctl::T2miPacket packet;
    // The length is checked before the bytes are read as a packet, and only a result of ok gives
    // fields.
    if (startsWith(command, words::t2miFrame) && bytes.size() >= z540ctl::t2miHeaderSize &&
        z540ctl::readT2miPacket(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &packet) ==
            z540ctl::T2miRead::ok)
        return fields.add("type", unsigned(packet.type))
            .add("count", unsigned(packet.count))
            .add("superframe", unsigned(packet.superframe))
            .add("payloadBits", packet.payloadBits)
            .add("crcOk", packet.crcOk);
    // Also reached when a word matched but its parser refused the reply.
    return fields;
}
