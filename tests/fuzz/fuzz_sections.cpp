// Any section bytes through the engine's section slots, routed as the bus
// poller routes them: the table store reads and writes only inside its
// sections, keeps each stored table whole, joins the NIT in section-number
// order over the numbers below the count of sections stored, and answers the service list only with
// numbers it stored.
//
// Input: sections, each as a PID (2 bytes, big-endian), a length (2 bytes,
// big-endian) and that many bytes. The store starts empty for each input.

#include "media/gstimpl.h"
#include "media/gstmsghandler.h"

#include <gst/gst.h>
#include <gst/mpegts/mpegts.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

void quiet(const gchar *) {}

gstImpl &engine()
{
    static gstImpl *theEngine = [] {
        gst_init(nullptr, nullptr);
        gst_mpegts_initialize();
        // The slots print what they store; a fuzzer runs them millions of times.
        g_set_print_handler(quiet);
        return new gstImpl(gst_element_factory_make("fakesrc", nullptr));
    }();
    return *theEngine;
}

} // namespace

// GStreamer's registry is read once, before the inputs, so that its
// one-time allocations are not taken for leaks of the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    gstImpl &store = engine();
    store.clearPIDFilter();
    static gstmsgHandler router(nullptr);
    static bool connected = [&store] {
        QObject::connect(&router, &gstmsgHandler::newPatSection, &store, &gstImpl::newPatSectionReceived,
                         Qt::DirectConnection);
        QObject::connect(&router, &gstmsgHandler::newSdtSection, &store, &gstImpl::newSdtSectionReceived,
                         Qt::DirectConnection);
        QObject::connect(&router, &gstmsgHandler::newNitSection, &store, &gstImpl::newNitSectionReceived,
                         Qt::DirectConnection);
        QObject::connect(&router, &gstmsgHandler::newPmtSection, &store, &gstImpl::newPmtSectionReceived,
                         Qt::DirectConnection);
        return true;
    }();
    (void)connected;

    // The first NIT section stored for each number: what getNIT joins.
    std::map<int, std::vector<uint8_t>> nitSections;
    size_t longestSection = 0;
    while (size >= 4) {
        const uint16_t pid = static_cast<uint16_t>((bytes[0] << 8 | bytes[1]) & 0x1fff);
        size_t length = static_cast<size_t>(bytes[2] << 8 | bytes[3]);
        bytes += 4;
        size -= 4;
        if (length > size)
            length = size;
        // Exactly the section's bytes, so that reading past them is caught;
        // the section owns its copy.
        guint8 *copy = static_cast<guint8 *>(g_malloc(length ? length : 1));
        std::memcpy(copy, bytes, length);
        bytes += length;
        size -= length;
        GstMpegtsSection *section = gst_mpegts_section_new(pid, copy, length);
        if (!section)
            continue;
        if (GST_MPEGTS_SECTION_TYPE(section) == GST_MPEGTS_SECTION_NIT && section->table_id == 0x40) {
            gsize sectionSize = 0;
            GBytes *data = gst_mpegts_section_get_data(section);
            const guint8 *sectionBytes = static_cast<const guint8 *>(g_bytes_get_data(data, &sectionSize));
            nitSections.emplace(section->section_number,
                                std::vector<uint8_t>(sectionBytes, sectionBytes + sectionSize));
            g_bytes_unref(data);
        }
        longestSection = std::max(longestSection, length);
        router.handleSection(section);
    }

    if (store.getPAT().size() > longestSection || store.getSDT().size() > longestSection)
        abort();
    std::vector<uint8_t> expectedNit;
    for (int number = 0; number < static_cast<int>(nitSections.size()); ++number)
        if (nitSections.count(number))
            expectedNit.insert(expectedNit.end(), nitSections[number].begin(), nitSections[number].end());
    if (store.getNIT() != expectedNit)
        abort();
    std::vector<uint8_t> pmt;
    if (store.getPMT(&pmt) && (pmt.empty() || pmt.size() > longestSection))
        abort();

    const int programs = store.getTotalNumberOfProgramsFound();
    if (programs < 0 || store.getProgramNumber(-1) != 0 || store.getProgramNumber(1 << 20) != 0)
        abort();
    for (int index = 0; index < programs && index < 64; ++index)
        if (store.getProgramNumber(index) < 0 || store.getProgramNumber(index) > 0xffff)
            abort();
    return 0;
}
