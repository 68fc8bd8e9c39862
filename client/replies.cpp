#include "client/replies.h"

#include "plugin/t2micrc.h"

#include <cctype>
#include <cstring>

namespace z540ctl {

const char *const notConnectedReply = "not connected\n";
const char *const ebsPlayReply = "*0C_d.SX";
const char *const ebsAudioLevelReply = "*07_o.$";
const char *const exportTakenReply = "PVR_export_ok\n";

namespace {

const char *const ebsStatusPrefix = "*17_a.FL:02_NS:";
const char *const ebsStatusMiddle = "$_DS:";
const char *const ebsDecoderPrefix = "*32_e.DI:";
const char *const versionPrefix = "SV: ";
const char *const versionFpga = " FPGA: ";
const char *const reclistPrefix = "reclist file:";
const char *const reclistSuffix = " Bytes";

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

int32_t littleEndian32(const std::string &bytes, size_t at)
{
    uint32_t word = 0;
    for (int i = 3; i >= 0; --i)
        word = (word << 8) | static_cast<uint8_t>(bytes[at + i]);
    return static_cast<int32_t>(word);
}

// `count` hexadecimal digits at `at`; false when one is not.
bool hexAt(const std::string &text, size_t at, size_t count, unsigned *value)
{
    if (at + count > text.size())
        return false;
    *value = 0;
    for (size_t i = at; i < at + count; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c))
            return false;
        *value = *value * 16 + unsigned(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return true;
}

// A decimal number of at most `longest` digits, the whole of `text`.
bool decimal(const std::string &text, size_t longest, long long *value)
{
    if (text.empty() || text.size() > longest)
        return false;
    *value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        *value = *value * 10 + (c - '0');
    }
    return true;
}

// The text of a one-line reply without its "\n"; false when it is not one line.
bool lineText(const std::string &line, std::string *text)
{
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        return false;
    *text = line.substr(0, line.size() - 1);
    return true;
}

} // namespace

uint32_t crc32Mpeg2(const uint8_t *data, size_t size) { return ::crc32Mpeg2(data, size); }
uint32_t crc32Mpeg2(const std::string &bytes)
{
    return ::crc32Mpeg2(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

bool decodeMeasurement(const std::string &bytes, Measurement *m)
{
    if (bytes.size() != measurementSize)
        return false;
    int32_t *fields[] = {&m->receiving,    &m->bitRate,      &m->delayFactorMs,        &m->continuityErrors,
                         &m->tsPacketSize, &m->tsPacketsPerDatagram, &m->constant};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
        *fields[i] = littleEndian32(bytes, 4 * i);
    return true;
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

bool isProtocolWord(const std::string &word)
{
    for (const char *known : protocolWords)
        if (word == known)
            return true;
    return false;
}

bool parseServer(const std::string &line, Server *server)
{
    std::string text;
    if (!lineText(line, &text))
        return false;
    const size_t first = text.find(' ');
    const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second == std::string::npos || !isProtocolWord(text.substr(0, first)))
        return false;
    const std::string port = text.substr(second + 1);
    const bool negative = !port.empty() && port[0] == '-';
    long long value = 0;
    if (!decimal(negative ? port.substr(1) : port, 9, &value))
        return false;
    *server = Server();
    server->protocol = text.substr(0, first);
    server->address = text.substr(first + 1, second - first - 1);
    server->port = int(negative ? -value : value);
    return true;
}

bool parseInterfaceStatus(const std::string &line, InterfaceStatus *status)
{
    std::string text;
    if (!lineText(line, &text))
        return false;
    const size_t blank = text.find(' ');
    if (blank == std::string::npos || blank == 0 || blank + 1 == text.size())
        return false;
    status->address = text.substr(0, blank);
    status->netmask = text.substr(blank + 1);
    return true;
}

bool parseVersion(const std::string &line, Version *version)
{
    std::string text;
    if (!lineText(line, &text) || !startsWith(text, versionPrefix))
        return false;
    const size_t fpga = text.find(versionFpga);
    if (fpga == std::string::npos)
        return false;
    const size_t software = std::strlen(versionPrefix);
    version->software = text.substr(software, fpga - software);
    version->fpga = text.substr(fpga + std::strlen(versionFpga));
    return true;
}

bool parseEbsStatus(const std::string &bytes, EbsStatus *status)
{
    const size_t prefix = std::strlen(ebsStatusPrefix);
    return bytes.size() == ebsStatusSize && startsWith(bytes, ebsStatusPrefix) &&
           hexAt(bytes, prefix, 2, &status->programs) &&
           bytes.compare(prefix + 2, std::strlen(ebsStatusMiddle), ebsStatusMiddle) == 0 &&
           hexAt(bytes, ebsStatusSize - 2, 2, &status->service);
}

bool parseEbsDecoder(const std::string &bytes, EbsDecoder *decoder)
{
    // Eight fields of four digits, each followed by "_", then "$".
    if (bytes.size() != ebsDecoderSize || !startsWith(bytes, ebsDecoderPrefix) || bytes.back() != '$')
        return false;
    unsigned *fields[8] = {&decoder->video, &decoder->width, &decoder->height, nullptr, &decoder->audio,
                           nullptr,         nullptr,         nullptr};
    size_t at = std::strlen(ebsDecoderPrefix);
    for (unsigned *field : fields) {
        unsigned value = 0;
        if (!hexAt(bytes, at, 4, &value) || bytes[at + 4] != '_' || (!field && value != 0))
            return false;
        if (field)
            *field = value;
        at += 5;
    }
    return true;
}

bool parseServiceName(const std::string &bytes, unsigned *number)
{
    long long value = 0;
    if (!startsWith(bytes, serviceNamePrefix) || !decimal(bytes.substr(std::strlen(serviceNamePrefix)), 3, &value))
        return false;
    *number = unsigned(value);
    return true;
}

bool parseReclist(const std::string &bytes, long long *size)
{
    const size_t prefix = std::strlen(reclistPrefix);
    const size_t suffix = std::strlen(reclistSuffix);
    if (bytes.size() < prefix + suffix || !startsWith(bytes, reclistPrefix) ||
        bytes.compare(bytes.size() - suffix, suffix, reclistSuffix) != 0)
        return false;
    return decimal(bytes.substr(prefix, bytes.size() - prefix - suffix), 18, size);
}

T2miRead readT2miPacket(const uint8_t *data, size_t size, T2miPacket *packet)
{
    *packet = T2miPacket();
    if (size < t2miHeaderSize)
        return T2miRead::truncated;
    packet->type = data[0];
    packet->count = data[1];
    packet->superframe = data[2] >> 4;
    packet->payloadBits = (unsigned(data[4]) << 8) | data[5];
    packet->size = t2miHeaderSize + (packet->payloadBits + 7) / 8 + t2miCrcSize;
    if (packet->size > size)
        return T2miRead::truncated;
    packet->crcOk = crc32Mpeg2(data, packet->size) == 0;
    return T2miRead::ok;
}

} // namespace z540ctl
