#include "client/sections.h"

#include "client/replies.h"

namespace z540ctl {
namespace {

constexpr size_t headerSize = 3;          // table_id and section_length
constexpr size_t longHeaderSize = 8;      // up to last_section_number
constexpr size_t crcSize = 4;
constexpr size_t longSectionMinimum = longHeaderSize + crcSize;
constexpr uint8_t tableIdPat = 0x00;
constexpr uint8_t tableIdPmt = 0x02;
constexpr uint8_t tableIdNitActual = 0x40;
constexpr uint8_t tableIdNitOther = 0x41;
constexpr uint8_t tableIdSdtActual = 0x42;
constexpr uint8_t tableIdSdtOther = 0x46;
constexpr uint8_t tagNetworkName = 0x40;
constexpr uint8_t tagService = 0x48;

uint16_t be16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
uint16_t low12(const uint8_t *p) { return uint16_t(((p[0] & 0x0f) << 8) | p[1]); }
uint16_t low13(const uint8_t *p) { return uint16_t(((p[0] & 0x1f) << 8) | p[1]); }

// A bounded view of a section's body, read front to back.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : m_p(data), m_end(data + size) {}
    size_t left() const { return size_t(m_end - m_p); }
    const uint8_t *at() const { return m_p; }
    bool skip(size_t count)
    {
        if (count > left())
            return false;
        m_p += count;
        return true;
    }

private:
    const uint8_t *m_p;
    const uint8_t *m_end;
};

// The descriptors of a loop of `length` bytes at the reader; false when
// the loop or a descriptor in it runs past the end.
bool readDescriptors(Reader &reader, size_t length, std::vector<Descriptor> *descriptors)
{
    if (length > reader.left())
        return false;
    Reader loop(reader.at(), length);
    reader.skip(length);
    while (loop.left() > 0) {
        if (loop.left() < 2)
            return false;
        const uint8_t tag = loop.at()[0];
        const size_t size = loop.at()[1];
        loop.skip(2);
        if (size > loop.left())
            return false;
        descriptors->push_back({tag, std::vector<uint8_t>(loop.at(), loop.at() + size)});
        loop.skip(size);
    }
    return true;
}

// Whether `section` holds a whole long section of one of the two tables.
bool isTable(const Section &section, uint8_t tableId, uint8_t otherTableId)
{
    return section.bytes.size() >= longSectionMinimum && (section.tableId == tableId || section.tableId == otherTableId);
}

// The body of a long section: after its 8 header bytes, before its CRC_32.
Reader bodyOf(const Section &section)
{
    return Reader(section.bytes.data() + longHeaderSize, section.bytes.size() - longSectionMinimum);
}

void appendUtf8(std::string *out, uint32_t code)
{
    if (code < 0x80) {
        *out += char(code);
    } else if (code < 0x800) {
        *out += char(0xc0 | (code >> 6));
        *out += char(0x80 | (code & 0x3f));
    } else {
        *out += char(0xe0 | (code >> 12));
        *out += char(0x80 | ((code >> 6) & 0x3f));
        *out += char(0x80 | (code & 0x3f));
    }
}

// A service descriptor: type, provider and name, each length checked.
bool readServiceDescriptor(const Descriptor &descriptor, SdtService *service)
{
    const std::vector<uint8_t> &d = descriptor.data;
    if (d.size() < 2)
        return false;
    const size_t providerLength = d[1];
    if (2 + providerLength + 1 > d.size())
        return false;
    const size_t nameLength = d[2 + providerLength];
    if (3 + providerLength + nameLength > d.size())
        return false;
    service->serviceType = d[0];
    service->provider = dvbText(d.data() + 2, providerLength);
    service->name = dvbText(d.data() + 3 + providerLength, nameLength);
    service->described = true;
    return true;
}

} // namespace

SectionRead readSection(const uint8_t *data, size_t size)
{
    SectionRead read;
    read.consumed = size;
    if (size < headerSize)
        return read;
    read.length = headerSize + low12(data + 1);
    if (read.length > size)
        return read;
    read.consumed = read.length;
    if (read.length < longSectionMinimum || !(data[1] & 0x80)) {
        read.check = SectionCheck::tooShort;
        return read;
    }
    if (crc32Mpeg2(data, read.length) != 0) {
        read.check = SectionCheck::crcError;
        const uint8_t *crc = data + read.length - crcSize;
        read.carriedCrc = (uint32_t(crc[0]) << 24) | (uint32_t(crc[1]) << 16) | (uint32_t(crc[2]) << 8) | crc[3];
        read.computedCrc = crc32Mpeg2(data, read.length - crcSize);
        return read;
    }
    read.check = SectionCheck::ok;
    Section &section = read.section;
    section.tableId = data[0];
    section.tableIdExtension = be16(data + 3);
    section.version = (data[5] >> 1) & 0x1f;
    section.currentNext = data[5] & 0x01;
    section.sectionNumber = data[6];
    section.lastSectionNumber = data[7];
    section.bytes.assign(data, data + read.length);
    return read;
}

std::vector<SectionRead> readSections(const std::string &bytes)
{
    std::vector<SectionRead> reads;
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    size_t at = 0;
    while (at < bytes.size()) {
        reads.push_back(readSection(data + at, bytes.size() - at));
        at += reads.back().consumed;
        if (reads.back().check != SectionCheck::ok)
            break;
    }
    return reads;
}

bool decodePat(const Section &section, Pat *pat)
{
    *pat = Pat();
    if (!isTable(section, tableIdPat, tableIdPat))
        return false;
    pat->transportStreamId = section.tableIdExtension;
    Reader body = bodyOf(section);
    if (body.left() % 4 != 0)
        return false;
    for (; body.left() >= 4; body.skip(4))
        pat->programs.push_back({be16(body.at()), low13(body.at() + 2)});
    return true;
}

bool decodePmt(const Section &section, Pmt *pmt)
{
    *pmt = Pmt();
    if (!isTable(section, tableIdPmt, tableIdPmt))
        return false;
    pmt->programNumber = section.tableIdExtension;
    Reader body = bodyOf(section);
    if (body.left() < 4)
        return false;
    pmt->pcrPid = low13(body.at());
    const size_t infoLength = low12(body.at() + 2);
    body.skip(4);
    if (!readDescriptors(body, infoLength, &pmt->descriptors))
        return false;
    while (body.left() > 0) {
        if (body.left() < 5)
            return false;
        PmtStream stream;
        stream.streamType = body.at()[0];
        stream.pid = low13(body.at() + 1);
        const size_t esInfoLength = low12(body.at() + 3);
        body.skip(5);
        if (!readDescriptors(body, esInfoLength, &stream.descriptors))
            return false;
        pmt->streams.push_back(std::move(stream));
    }
    return true;
}

bool decodeSdt(const Section &section, Sdt *sdt)
{
    *sdt = Sdt();
    if (!isTable(section, tableIdSdtActual, tableIdSdtOther))
        return false;
    sdt->transportStreamId = section.tableIdExtension;
    Reader body = bodyOf(section);
    if (body.left() < 3)
        return false;
    sdt->originalNetworkId = be16(body.at());
    body.skip(3);
    while (body.left() > 0) {
        if (body.left() < 5)
            return false;
        SdtService service;
        service.serviceId = be16(body.at());
        service.runningStatus = body.at()[3] >> 5;
        service.scrambled = body.at()[3] & 0x10;
        const size_t loopLength = low12(body.at() + 3);
        body.skip(5);
        if (!readDescriptors(body, loopLength, &service.descriptors))
            return false;
        for (const Descriptor &descriptor : service.descriptors)
            if (descriptor.tag == tagService && !service.described)
                readServiceDescriptor(descriptor, &service);
        sdt->services.push_back(std::move(service));
    }
    return true;
}

bool decodeNit(const Section &section, Nit *nit)
{
    *nit = Nit();
    if (!isTable(section, tableIdNitActual, tableIdNitOther))
        return false;
    nit->networkId = section.tableIdExtension;
    Reader body = bodyOf(section);
    if (body.left() < 2)
        return false;
    const size_t descriptorsLength = low12(body.at());
    body.skip(2);
    if (!readDescriptors(body, descriptorsLength, &nit->descriptors))
        return false;
    for (const Descriptor &descriptor : nit->descriptors)
        if (descriptor.tag == tagNetworkName) {
            nit->named = true;
            nit->name = dvbText(descriptor.data.data(), descriptor.data.size());
        }
    if (body.left() < 2)
        return false;
    const size_t loopLength = low12(body.at());
    body.skip(2);
    if (loopLength > body.left())
        return false;
    body = Reader(body.at(), loopLength);
    while (body.left() > 0) {
        if (body.left() < 6)
            return false;
        NitStream stream;
        stream.transportStreamId = be16(body.at());
        stream.originalNetworkId = be16(body.at() + 2);
        const size_t length = low12(body.at() + 4);
        body.skip(6);
        if (!readDescriptors(body, length, &stream.descriptors))
            return false;
        nit->streams.push_back(std::move(stream));
    }
    return true;
}

std::string dvbText(const uint8_t *data, size_t size)
{
    constexpr uint8_t tableUcs2 = 0x11;
    constexpr uint8_t tableUtf8 = 0x15;
    constexpr uint8_t tableThreeBytes = 0x10; // 0x10, then two bytes naming the ISO 8859 part
    std::string out;
    size_t at = 0;
    uint8_t table = 0;
    if (size > 0 && data[0] < 0x20) {
        table = data[0];
        at = table == tableThreeBytes ? 3 : 1;
    }
    if (table == tableUtf8)
        return std::string(reinterpret_cast<const char *>(data) + at, size - at);
    if (table == tableUcs2) {
        for (; at + 1 < size; at += 2) {
            const uint32_t code = be16(data + at);
            if (code >= 0x20 && (code < 0x80 || code >= 0xa0) && (code < 0xd800 || code > 0xdfff))
                appendUtf8(&out, code);
        }
        return out;
    }
    for (; at < size; ++at)
        if ((data[at] >= 0x20 && data[at] < 0x7f) || data[at] >= 0xa0)
            appendUtf8(&out, data[at]);
    return out;
}

} // namespace z540ctl
