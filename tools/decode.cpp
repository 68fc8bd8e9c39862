#include "tools/decode.h"

#include "plugin/t2micrc.h"

#include <gst/gst.h>
#include <gst/mpegts/mpegts.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace decode {
namespace {

constexpr size_t sectionHeaderSize = 3;
constexpr size_t longSectionMinimum = 12; // 8 header bytes and the CRC_32
constexpr size_t crcSize = 4;
constexpr const char *sdtPrefix = "<SDT>";
constexpr size_t measurementSize = 28;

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
std::string privateContent(const GPtrArray *descriptors)
{
    for (guint i = 0; descriptors && i < descriptors->len; ++i) {
        auto *descriptor = static_cast<const GstMpegtsDescriptor *>(g_ptr_array_index(descriptors, i));
        switch (descriptor->tag) {
        case 0x6a: return ", AC-3";
        case 0x7a: return ", E-AC-3";
        case 0x59: return ", subtitles";
        case 0x56: return ", teletext";
        default: break;
        }
    }
    return "";
}

std::string quoted(const gchar *text) { return std::string("\"") + (text ? text : "") + "\""; }

std::string pat(GstMpegtsSection *section)
{
    std::string out;
    GPtrArray *programs = gst_mpegts_section_get_pat(section);
    if (!programs)
        return "  malformed PAT\n";
    for (guint i = 0; i < programs->len; ++i) {
        auto *program = static_cast<GstMpegtsPatProgram *>(g_ptr_array_index(programs, i));
        out += format(program->program_number == 0 ? "  network  PID 0x%04x (NIT)\n" : "  program %u PMT PID 0x%04x\n",
                      program->program_number == 0 ? program->network_or_program_map_PID : program->program_number,
                      program->network_or_program_map_PID);
    }
    g_ptr_array_unref(programs);
    return out;
}

std::string pmt(GstMpegtsSection *section)
{
    const GstMpegtsPMT *table = gst_mpegts_section_get_pmt(section);
    if (!table)
        return "  malformed PMT\n";
    std::string out = format("  program %u, PCR PID 0x%04x\n", table->program_number, table->pcr_pid);
    for (guint i = 0; table->streams && i < table->streams->len; ++i) {
        auto *stream = static_cast<const GstMpegtsPMTStream *>(g_ptr_array_index(table->streams, i));
        out += format("  stream PID 0x%04x type 0x%02x (%s%s)\n", stream->pid, stream->stream_type,
                      streamTypeName(stream->stream_type),
                      stream->stream_type == 0x06 ? privateContent(stream->descriptors).c_str() : "");
    }
    return out;
}

std::string sdt(GstMpegtsSection *section)
{
    const GstMpegtsSDT *table = gst_mpegts_section_get_sdt(section);
    if (!table)
        return "  malformed SDT\n";
    std::string out = format("  original network 0x%04x, %u services\n", table->original_network_id,
                             table->services ? table->services->len : 0);
    for (guint i = 0; table->services && i < table->services->len; ++i) {
        auto *service = static_cast<const GstMpegtsSDTService *>(g_ptr_array_index(table->services, i));
        std::string line = format("  service %u", service->service_id);
        for (guint d = 0; service->descriptors && d < service->descriptors->len; ++d) {
            auto *descriptor = static_cast<const GstMpegtsDescriptor *>(g_ptr_array_index(service->descriptors, d));
            GstMpegtsDVBServiceType type;
            gchar *name = nullptr;
            gchar *provider = nullptr;
            if (descriptor->tag == GST_MTS_DESC_DVB_SERVICE &&
                gst_mpegts_descriptor_parse_dvb_service(descriptor, &type, &name, &provider)) {
                line += " " + quoted(name) + format(" (%s, type 0x%02x), provider ", serviceTypeName(type), type) +
                        quoted(provider);
                g_free(name);
                g_free(provider);
            }
        }
        out += line + "\n";
    }
    return out;
}

std::string nit(GstMpegtsSection *section)
{
    const GstMpegtsNIT *table = gst_mpegts_section_get_nit(section);
    if (!table)
        return "  malformed NIT\n";
    std::string name;
    for (guint d = 0; table->descriptors && d < table->descriptors->len; ++d) {
        auto *descriptor = static_cast<const GstMpegtsDescriptor *>(g_ptr_array_index(table->descriptors, d));
        gchar *text = nullptr;
        if (descriptor->tag == GST_MTS_DESC_DVB_NETWORK_NAME &&
            gst_mpegts_descriptor_parse_dvb_network_name(descriptor, &text)) {
            name = quoted(text);
            g_free(text);
        }
    }
    std::string out = format("  network 0x%04x %s, %u transport streams\n", table->network_id,
                             name.empty() ? "(no name)" : name.c_str(), table->streams ? table->streams->len : 0);
    for (guint i = 0; table->streams && i < table->streams->len; ++i) {
        auto *stream = static_cast<const GstMpegtsNITStream *>(g_ptr_array_index(table->streams, i));
        out += format("  transport stream 0x%04x, original network 0x%04x\n", stream->transport_stream_id,
                      stream->original_network_id);
    }
    return out;
}

uint16_t pidOf(uint8_t tableId)
{
    if (tableId == 0x40 || tableId == 0x41)
        return 0x10;
    if (tableId == 0x42 || tableId == 0x46)
        return 0x11;
    return tableId == 0x00 ? 0x00 : 0x1000;
}

bool printable(const std::string &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) {
        return std::isprint(c) || c == '\n' || c == '\r' || c == '\t';
    });
}

int32_t littleEndian32(const std::string &bytes, size_t at)
{
    uint32_t word = 0;
    for (int i = 3; i >= 0; --i)
        word = (word << 8) | static_cast<uint8_t>(bytes[at + i]);
    return static_cast<int32_t>(word);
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
    *consumed = size;
    if (size < sectionHeaderSize)
        return format("truncated section: %zu bytes, a header needs 3\n", size);
    const uint8_t tableId = data[0];
    const size_t length = sectionHeaderSize + (((data[1] & 0x0f) << 8) | data[2]);
    const std::string name = format("%s (table 0x%02x)", tableName(tableId), tableId);
    if (length > size)
        return format("%s: truncated: %zu bytes of a %zu-byte section\n", name.c_str(), size, length);
    *consumed = length;
    if (length < longSectionMinimum || !(data[1] & 0x80))
        return format("%s: %zu bytes, too short for a table with a CRC\n", name.c_str(), length);
    if (crc32Mpeg2(data, length) != 0) {
        const uint32_t carried = (uint32_t(data[length - 4]) << 24) | (uint32_t(data[length - 3]) << 16) |
                                 (uint32_t(data[length - 2]) << 8) | data[length - 1];
        return format("%s: CRC error (carried 0x%08x, computed 0x%08x)\n", name.c_str(), carried,
                      crc32Mpeg2(data, length - crcSize));
    }

    gst_mpegts_initialize();
    GstMpegtsSection *parsed =
        gst_mpegts_section_new(pidOf(tableId), static_cast<guint8 *>(g_memdup2(data, length)), length);
    if (!parsed)
        return name + ": malformed\n";
    std::string out = format("%s, %s 0x%04x, version %u, section %u of %u, %zu bytes, CRC ok\n", name.c_str(),
                             tableId == 0x02 ? "program" : (tableId == 0x40 || tableId == 0x41) ? "network"
                                                                                                 : "transport stream",
                             parsed->subtable_extension, parsed->version_number, parsed->section_number,
                             parsed->last_section_number + 1u, length);
    switch (GST_MPEGTS_SECTION_TYPE(parsed)) {
    case GST_MPEGTS_SECTION_PAT: out += pat(parsed); break;
    case GST_MPEGTS_SECTION_PMT: out += pmt(parsed); break;
    case GST_MPEGTS_SECTION_SDT: out += sdt(parsed); break;
    case GST_MPEGTS_SECTION_NIT: out += nit(parsed); break;
    default: break;
    }
    gst_mpegts_section_unref(parsed);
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
    if (bytes.size() != measurementSize)
        return format("measurement: truncated: %zu bytes, expected 28\n", bytes.size()) + raw(bytes);
    std::string out;
    out += format("receiving:            %s\n", littleEndian32(bytes, 0) ? "yes" : "no");
    out += format("bit rate:             %d bit/s\n", littleEndian32(bytes, 4));
    out += format("delay factor:         %d ms\n", littleEndian32(bytes, 8));
    out += format("continuity errors:    %d in the last second\n", littleEndian32(bytes, 12));
    out += format("TS packet size:       %d bytes\n", littleEndian32(bytes, 16));
    out += format("TS packets/datagram:  %d\n", littleEndian32(bytes, 20));
    out += format("constant:             %d\n", littleEndian32(bytes, 24));
    return out;
}

bool parseIats(const std::string &bytes, std::vector<long long> *values)
{
    values->clear();
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find(';', at);
        if (end == std::string::npos || end == at)
            return false;
        long long value = 0;
        size_t i = at;
        const bool negative = bytes[i] == '-';
        if (negative && ++i == end)
            return false;
        for (; i < end; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(bytes[i])) || value > 922337203685477580LL)
                return false;
            value = value * 10 + (bytes[i] - '0');
        }
        values->push_back(negative ? -value : value);
        at = end + 1;
    }
    return !values->empty();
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
    unsigned video = 0, width = 0, height = 0, audio = 0, programs = 0, service = 0;
    char end = 0;
    if (bytes == "*0C_d.SX")
        return "EBS play: accepted\n";
    if (bytes == "*07_o.$")
        return "EBS audio level: (not measured)\n";
    if (bytes.size() == 24 && std::sscanf(bytes.c_str(), "*17_a.FL:02_NS:%2x$_DS:%2x", &programs, &service) == 2)
        return format("EBS status: %u programs in the PAT, service number %u\n", programs, service);
    if (bytes.size() == 50 &&
        std::sscanf(bytes.c_str(), "*32_e.DI:%4x_%4x_%4x_0000_%4x_0000_0000_0000_%c", &video, &width, &height, &audio,
                    &end) == 5 &&
        end == '$')
        return format("EBS decoder: video %s (code %u), %ux%u, audio %s (code %u)\n", videoCodeName(video), video,
                      width, height, audioCodeName(audio), audio);
    if (startsWith(bytes, "Service"))
        return "EBS service name: " + bytes + "\n";
    return "EBS reply not recognised:\n" + raw(bytes);
}

std::string t2miFrame(const std::string &bytes)
{
    constexpr size_t headerSize = 6;
    std::string out = format("T2-MI frame, %zu bytes\n", bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data()) + at;
        const size_t left = bytes.size() - at;
        if (left < headerSize)
            return out + format("  truncated: %zu bytes left, a T2-MI header needs 6\n", left);
        const unsigned payloadBits = (unsigned(p[4]) << 8) | p[5];
        const size_t total = headerSize + (payloadBits + 7) / 8 + crcSize;
        out += format("  packet type 0x%02x (%s), count %u, superframe %u, payload %u bits", p[0],
                      t2miPacketTypeName(p[0]), p[1], p[2] >> 4, payloadBits);
        if (total > left)
            return out + format(": truncated, %zu of %zu bytes\n", left, total);
        out += crc32Mpeg2(p, total) == 0 ? ", CRC ok\n" : ", CRC error\n";
        at += total;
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
    if (bytes == "not connected\n")
        return bytes;
    if (startsWith(command, "streaminfo?")) {
        if (!startsWith(bytes, sdtPrefix))
            return "no \"<SDT>\" before the section:\n" + raw(bytes);
        return sections(bytes.substr(std::strlen(sdtPrefix)));
    }
    if (startsWith(command, "getnit?") || startsWith(command, "getpmt?"))
        return sections(bytes);
    if (startsWith(command, "getethernetmes?"))
        return measurement(bytes);
    if (startsWith(command, "getiat?"))
        return iats(bytes);
    if (startsWith(command, "t2miframe?"))
        return t2miFrame(bytes);
    if (startsWith(command, "!") && (bytes[0] == '*' || startsWith(bytes, "Service")))
        return ebs(bytes);
    return raw(bytes);
}

} // namespace decode
