#include "sectionfields.h"

namespace {

int field8(const Bytes &s, size_t at) { return at < s.size() ? s[at] : -1; }

int field16(const Bytes &s, size_t at) { return at + 1 < s.size() ? (s[at] << 8) | s[at + 1] : -1; }

int field12(const Bytes &s, size_t at) { return at + 1 < s.size() ? ((s[at] & 0x0F) << 8) | s[at + 1] : -1; }

int field13(const Bytes &s, size_t at) { return at + 1 < s.size() ? ((s[at] & 0x1F) << 8) | s[at + 1] : -1; }

// The end of a long section's loops: just before its CRC_32, and never
// past the bytes present.
size_t payloadEnd(const Bytes &s)
{
    return s.size() >= longSectionHeaderSize + sectionCrcSize ? s.size() - sectionCrcSize : 0;
}

// Reads a length-prefixed DVB string at `at` within [.., end).
bool readString(const Bytes &s, size_t &at, size_t end, std::string *out)
{
    if (at >= end)
        return false;
    size_t length = s[at++];
    if (length > end - at)
        return false;
    out->assign(s.begin() + at, s.begin() + at + length);
    at += length;
    return true;
}

void readServiceDescriptor(const Bytes &s, size_t at, size_t end, SdtService *service)
{
    if (at >= end)
        return;
    service->serviceType = s[at++];
    if (readString(s, at, end, &service->provider))
        readString(s, at, end, &service->name);
}

} // namespace

int sectionTableId(const Bytes &section) { return field8(section, 0); }

bool sectionSyntaxIndicator(const Bytes &section) { return section.size() > 1 && (section[1] & 0x80); }

int sectionTableIdExtension(const Bytes &section) { return field16(section, 3); }

int sectionVersion(const Bytes &section)
{
    int byte = field8(section, 5);
    return byte < 0 ? -1 : (byte >> 1) & 0x1F;
}

int sectionNumber(const Bytes &section) { return field8(section, 6); }

int lastSectionNumber(const Bytes &section) { return field8(section, 7); }

std::vector<PatProgram> patPrograms(const Bytes &patSection)
{
    std::vector<PatProgram> programs;
    const size_t end = payloadEnd(patSection);
    for (size_t at = longSectionHeaderSize; at + 4 <= end; at += 4)
        programs.push_back({static_cast<uint16_t>(field16(patSection, at)),
                            static_cast<uint16_t>(field13(patSection, at + 2))});
    return programs;
}

std::vector<PmtStream> pmtStreams(const Bytes &pmtSection)
{
    std::vector<PmtStream> streams;
    const size_t end = payloadEnd(pmtSection);
    if (longSectionHeaderSize + 4 > end)
        return streams;
    size_t at = longSectionHeaderSize + 4 + field12(pmtSection, longSectionHeaderSize + 2);
    while (at + 5 <= end) {
        streams.push_back({pmtSection[at], static_cast<uint16_t>(field13(pmtSection, at + 1))});
        at += 5 + field12(pmtSection, at + 3);
    }
    return streams;
}

std::vector<SdtService> sdtServices(const Bytes &sdtSection)
{
    std::vector<SdtService> services;
    const size_t end = payloadEnd(sdtSection);
    size_t at = longSectionHeaderSize + 3; // original_network_id, reserved_future_use
    while (at + 5 <= end) {
        SdtService service;
        service.serviceId = static_cast<uint16_t>(field16(sdtSection, at));
        const size_t loopEnd = at + 5 + field12(sdtSection, at + 3);
        if (loopEnd > end)
            break;
        for (size_t d = at + 5; d + 2 <= loopEnd;) {
            const size_t descriptorEnd = d + 2 + sdtSection[d + 1];
            if (descriptorEnd > loopEnd)
                break;
            if (sdtSection[d] == serviceDescriptorTag)
                readServiceDescriptor(sdtSection, d + 2, descriptorEnd, &service);
            d = descriptorEnd;
        }
        services.push_back(service);
        at = loopEnd;
    }
    return services;
}
