#include "tools/decode.h"

#include "client/commandwords.h"
#include "client/replies.h"
#include "client/sections.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace decode {
namespace {


std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...)
{
    char buffer[512];
    va_list arguments;
    va_start(arguments, pattern);
    vsnprintf(buffer, sizeof buffer, pattern, arguments);
    va_end(arguments);
    return buffer;
}

const char *tableName(uint8_t tableId)
{
    switch (tableId) {
    case 0x00: return "PAT";
    case 0x02: return "PMT";
    case 0x40: return "NIT actual";
    case 0x41: return "NIT other";
    case 0x42: return "SDT actual";
    case 0x46: return "SDT other";
    default: return "table";
    }
}

const char *streamTypeName(uint8_t type)
{
    switch (type) {
    case 0x01: return "MPEG-1 video";
    case 0x02: return "MPEG-2 video";
    case 0x03: return "MPEG-1 audio";
    case 0x04: return "MPEG-2 audio";
    case 0x06: return "private data";
    case 0x0f: return "AAC audio";
    case 0x11: return "AAC LATM audio";
    case 0x1b: return "H.264 video";
    case 0x24: return "H.265 video";
    case 0x81: return "AC-3 audio";
    case 0x87: return "E-AC-3 audio";
    default: return "other";
    }
}

const char *serviceTypeName(int type)
{
    switch (type) {
    case 0x01: return "digital television";
    case 0x02: return "digital radio";
    case 0x0a: return "advanced codec radio";
    case 0x11: return "MPEG-2 HD television";
    case 0x16: return "advanced codec SD television";
    case 0x19: return "advanced codec HD television";
    case 0x1f: return "HEVC television";
    default: return "other";
    }
}

// What a private-data stream carries, from its descriptors.
std::string privateContent(const std::vector<z540ctl::Descriptor> &descriptors)
{
    for (const z540ctl::Descriptor &descriptor : descriptors) {
        switch (descriptor.tag) {
        case 0x6a: return ", AC-3";
        case 0x7a: return ", E-AC-3";
        case 0x59: return ", subtitles";
        case 0x56: return ", teletext";
        default: break;
        }
    }
    return "";
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

std::string pat(const z540ctl::Section &section)
{
    z540ctl::Pat table;
    if (!z540ctl::decodePat(section, &table))
        return "  malformed PAT\n";
    std::string out;
    for (const z540ctl::PatProgram &program : table.programs)
        out += format(program.programNumber == 0 ? "  network  PID 0x%04x (NIT)\n" : "  program %u PMT PID 0x%04x\n",
                      program.programNumber == 0 ? program.pid : program.programNumber, program.pid);
    return out;
}

std::string pmt(const z540ctl::Section &section)
{
    z540ctl::Pmt table;
    if (!z540ctl::decodePmt(section, &table))
        return "  malformed PMT\n";
    std::string out = format("  program %u, PCR PID 0x%04x\n", table.programNumber, table.pcrPid);
    for (const z540ctl::PmtStream &stream : table.streams)
        out += format("  stream PID 0x%04x type 0x%02x (%s%s)\n", stream.pid, stream.streamType,
                      streamTypeName(stream.streamType),
                      stream.streamType == 0x06 ? privateContent(stream.descriptors).c_str() : "");
    return out;
}

std::string sdt(const z540ctl::Section &section)
{
    z540ctl::Sdt table;
    if (!z540ctl::decodeSdt(section, &table))
        return "  malformed SDT\n";
    std::string out = format("  original network 0x%04x, %zu services\n", table.originalNetworkId, table.services.size());
    for (const z540ctl::SdtService &service : table.services) {
        std::string line = format("  service %u", service.serviceId);
        if (service.described)
            line += " " + quoted(service.name) +
                    format(" (%s, type 0x%02x), provider ", serviceTypeName(service.serviceType), service.serviceType) +
                    quoted(service.provider);
        out += line + "\n";
    }
    return out;
}

std::string nit(const z540ctl::Section &section)
{
    z540ctl::Nit table;
    if (!z540ctl::decodeNit(section, &table))
        return "  malformed NIT\n";
    std::string out = format("  network 0x%04x %s, %zu transport streams\n", table.networkId,
                             table.named ? quoted(table.name).c_str() : "(no name)", table.streams.size());
    for (const z540ctl::NitStream &stream : table.streams)
        out += format("  transport stream 0x%04x, original network 0x%04x\n", stream.transportStreamId,
                      stream.originalNetworkId);
    return out;
}

bool printable(const std::string &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) {
        return std::isprint(c) || c == '\n' || c == '\r' || c == '\t';
    });
}

bool startsWith(const std::string &text, const std::string &prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

const char *videoCodeName(unsigned code)
{
    switch (code) {
    case 1: return "MPEG-2";
    case 2: return "H.264";
    case 3: return "MPEG-4";
    case 8: return "VP6";
    case 10: return "VP8";
    case 14: return "VP9";
    case 15: return "H.265";
    default: return "none";
    }
}

const char *audioCodeName(unsigned code)
{
    switch (code) {
    case 1: return "AAC";
    case 2: return "AC-3";
    case 3: return "MPEG-1 layer 1";
    case 4: return "MPEG-1 layer 2";
    case 5: return "MPEG-1 layer 3";
    case 7: return "E-AC-3";
    case 11: return "AC-4";
    default: return "none";
    }
}

const char *t2miPacketTypeName(uint8_t type)
{
    switch (type) {
    case 0x00: return "baseband frame";
    case 0x01: return "auxiliary I/Q data";
    case 0x02: return "arbitrary cell insertion";
    case 0x10: return "L1-current";
    case 0x11: return "L1-future";
    case 0x12: return "P2 bias balancing cells";
    case 0x20: return "DVB-T2 timestamp";
    case 0x21: return "individual addressing";
    case 0x30: return "FEF part: null";
    case 0x31: return "FEF part: I/Q data";
    case 0x32: return "FEF part: composite";
    case 0x33: return "FEF sub-part";
    default: return "reserved";
    }
}

} // namespace

std::string section(const uint8_t *data, size_t size, size_t *consumed)
{
    const z540ctl::SectionRead read = z540ctl::readSection(data, size);
    *consumed = read.consumed;
    if (read.length == 0)
        return format("truncated section: %zu bytes, a header needs 3\n", size);
    const uint8_t tableId = data[0];
    const std::string name = format("%s (table 0x%02x)", tableName(tableId), tableId);
    switch (read.check) {
    case z540ctl::SectionCheck::truncated:
        return format("%s: truncated: %zu bytes of a %zu-byte section\n", name.c_str(), size, read.length);
    case z540ctl::SectionCheck::tooShort:
        return format("%s: %zu bytes, too short for a table with a CRC\n", name.c_str(), read.length);
    case z540ctl::SectionCheck::crcError:
        return format("%s: CRC error (carried 0x%08x, computed 0x%08x)\n", name.c_str(), read.carriedCrc,
                      read.computedCrc);
    case z540ctl::SectionCheck::ok: break;
    }
    const z540ctl::Section &parsed = read.section;
    std::string out = format("%s, %s 0x%04x, version %u, section %u of %u, %zu bytes, CRC ok\n", name.c_str(),
                             tableId == 0x02 ? "program" : (tableId == 0x40 || tableId == 0x41) ? "network"
                                                                                                 : "transport stream",
                             parsed.tableIdExtension, parsed.version, parsed.sectionNumber,
                             parsed.lastSectionNumber + 1u, read.length);
    switch (tableId) {
    case 0x00: out += pat(parsed); break;
    case 0x02: out += pmt(parsed); break;
    case 0x42:
    case 0x46: out += sdt(parsed); break;
    case 0x40:
    case 0x41: out += nit(parsed); break;
    default: break;
    }
    return out;
}

std::string sections(const std::string &bytes)
{
    if (bytes.empty())
        return "no section\n";
    std::string out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t consumed = 0;
        out += section(reinterpret_cast<const uint8_t *>(bytes.data()) + at, bytes.size() - at, &consumed);
        at += consumed;
    }
    return out;
}

std::string measurement(const std::string &bytes)
{
    z540ctl::Measurement m;
    if (!z540ctl::decodeMeasurement(bytes, &m))
        return format("measurement: truncated: %zu bytes, expected 28\n", bytes.size()) + raw(bytes);
    std::string out;
    out += format("receiving:            %s\n",
                  m.receiving ? "yes" : "no figure (no packet in the last second, or no window measured yet)");
    out += format("bit rate:             %d bit/s\n", m.bitRate);
    out += format("delay factor:         %d ms\n", m.delayFactorMs);
    out += format("continuity errors:    %d in the last second\n", m.continuityErrors);
    out += format("TS packet size:       %d bytes\n", m.tsPacketSize);
    out += format("TS packets/datagram:  %d\n", m.tsPacketsPerDatagram);
    out += format("constant:             %d\n", m.constant);
    return out;
}

IatStatistics iatStatistics(std::vector<long long> values)
{
    IatStatistics statistics;
    statistics.count = values.size();
    if (values.empty())
        return statistics;
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least p % of the values at or below it.
    auto rank = [&](size_t percent) { return values[(values.size() * percent + 99) / 100 - 1]; };
    statistics.min = values.front();
    statistics.median = rank(50);
    statistics.p99 = rank(99);
    statistics.max = values.back();
    double sum = 0;
    for (long long value : values)
        sum += double(value);
    statistics.mean = sum / double(values.size());
    return statistics;
}

std::vector<size_t> histogram(const std::vector<long long> &values, size_t bins, long long low, long long high)
{
    std::vector<size_t> counts(bins, 0);
    if (bins == 0 || high < low)
        return counts;
    const double width = double(high - low) / double(bins);
    for (long long value : values) {
        if (value < low || value > high)
            continue;
        const size_t bin = width > 0 ? size_t(double(value - low) / width) : 0;
        counts[std::min(bin, bins - 1)]++;
    }
    return counts;
}

std::string iats(const std::string &bytes)
{
    std::vector<long long> values;
    if (!parseIats(bytes, &values))
        return "inter-arrival times: malformed\n" + raw(bytes);
    const IatStatistics s = iatStatistics(values);
    std::string out =
        format("inter-arrival times: count %zu, min %lld us, median %lld us, mean %.1f us, p99 %lld us, max %lld us\n",
               s.count, s.min, s.median, s.mean, s.p99, s.max);
    constexpr size_t bins = 10;
    constexpr size_t barWidth = 50;
    const std::vector<size_t> counts = histogram(values, bins, s.min, s.p99);
    const size_t most = *std::max_element(counts.begin(), counts.end());
    const double width = double(s.p99 - s.min) / bins;
    for (size_t i = 0; i < bins; ++i) {
        const size_t bar = most ? (counts[i] * barWidth + most - 1) / most : 0;
        out += format("  %8.0f us %6zu |%s\n", double(s.min) + width * double(i), counts[i],
                      std::string(bar, '#').c_str());
    }
    const size_t above = size_t(std::count_if(values.begin(), values.end(), [&](long long v) { return v > s.p99; }));
    return out + format("  %zu above the p99\n", above);
}

std::string ebs(const std::string &bytes)
{
    z540ctl::EbsStatus status;
    z540ctl::EbsDecoder decoder;
    if (bytes == z540ctl::ebsPlayReply)
        return "EBS play: accepted\n";
    if (bytes == z540ctl::ebsAudioLevelReply)
        return "EBS audio level: (not measured)\n";
    if (z540ctl::parseEbsStatus(bytes, &status))
        return format("EBS status: %u programs in the PAT, service number %u\n", status.programs, status.service);
    if (z540ctl::parseEbsDecoder(bytes, &decoder))
        return format("EBS decoder: video %s (code %u), %ux%u, audio %s (code %u)\n", videoCodeName(decoder.video),
                      decoder.video, decoder.width, decoder.height, audioCodeName(decoder.audio), decoder.audio);
    if (startsWith(bytes, z540ctl::serviceNamePrefix))
        return "EBS service name: " + bytes + "\n";
    return "EBS reply not recognised:\n" + raw(bytes);
}

std::string t2miFrame(const std::string &bytes)
{
    std::string out = format("T2-MI frame, %zu bytes\n", bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data()) + at;
        const size_t left = bytes.size() - at;
        z540ctl::T2miPacket packet;
        const z540ctl::T2miRead read = z540ctl::readT2miPacket(p, left, &packet);
        if (left < z540ctl::t2miHeaderSize)
            return out + format("  truncated: %zu bytes left, a T2-MI header needs 6\n", left);
        out += format("  packet type 0x%02x (%s), count %u, superframe %u, payload %u bits", packet.type,
                      t2miPacketTypeName(packet.type), packet.count, packet.superframe, packet.payloadBits);
        if (read == z540ctl::T2miRead::truncated)
            return out + format(": truncated, %zu of %zu bytes\n", left, packet.size);
        out += packet.crcOk ? ", CRC ok\n" : ", CRC error\n";
        at += packet.size;
    }
    return out;
}

std::string raw(const std::string &bytes)
{
    if (bytes.empty())
        return "(no reply)\n";
    if (printable(bytes))
        return bytes.back() == '\n' ? bytes : bytes + "\n";
    std::string out = format("%zu bytes\n", bytes.size());
    for (size_t row = 0; row < bytes.size(); row += 16) {
        out += format("  %04zx ", row);
        for (size_t i = row; i < row + 16; ++i)
            out += i < bytes.size() ? format(" %02x", static_cast<uint8_t>(bytes[i])) : "   ";
        out += "  ";
        for (size_t i = row; i < row + 16 && i < bytes.size(); ++i)
            out += std::isprint(static_cast<unsigned char>(bytes[i])) ? bytes[i] : '.';
        out += "\n";
    }
    return out;
}

std::string reply(const std::string &command, const std::string &bytes)
{
    if (bytes.empty())
        return raw(bytes);
    if (bytes == z540ctl::notConnectedReply)
        return bytes;
    if (startsWith(command, z540ctl::words::streamInfo)) {
        if (!startsWith(bytes, z540ctl::sdtPrefix))
            return "no \"<SDT>\" before the section:\n" + raw(bytes);
        return sections(bytes.substr(std::strlen(z540ctl::sdtPrefix)));
    }
    if (startsWith(command, z540ctl::words::nit) || startsWith(command, z540ctl::words::pmt))
        return sections(bytes);
    if (startsWith(command, z540ctl::words::measurement))
        return measurement(bytes);
    if (startsWith(command, z540ctl::words::interArrivalTimes))
        return iats(bytes);
    if (startsWith(command, z540ctl::words::t2miFrame))
        return t2miFrame(bytes);
    if (startsWith(command, "!") && (bytes[0] == '*' || startsWith(bytes, z540ctl::serviceNamePrefix)))
        return ebs(bytes);
    return raw(bytes);
}

} // namespace decode
