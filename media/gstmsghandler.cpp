#include "gstmsghandler.h"

#include "system/system_config.h"

#include <QThread>

#include <string>

namespace {

constexpr GstClockTime busWait = 1000000000; // 1 s: how long an interruption may go unnoticed
// The application message wakeUp posts; the poller drops it unhandled.
constexpr const char *wakeUpName = "z540-poller-wake-up";
// The application message of a recording that stopped, with its "reason".
constexpr const char *recordingStoppedName = "z540-recording-stopped";

bool isApplication(GstMessage *message, const char *name)
{
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_APPLICATION)
        return false;
    const GstStructure *structure = gst_message_get_structure(message);
    return structure && gst_structure_has_name(structure, name);
}

void debugSerial(const gchar *text)
{
    std::string bytes = text;
    system_config::special_debug(bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace

gstmsgHandler::gstmsgHandler(GstElement *pipeline) : QObject(nullptr), m_pPipeline(pipeline) {}

void gstmsgHandler::doWork()
{
    GstBus *bus = gst_element_get_bus(m_pPipeline);
    for (;;) {
        if (QThread::currentThread()->isInterruptionRequested()) {
            gst_object_unref(bus);
            QThread::currentThread()->exit();
            return;
        }
        GstMessage *message = gst_bus_timed_pop(bus, busWait);
        if (!message)
            continue;
        if (!isApplication(message, wakeUpName))
            handleMessage(message);
        gst_message_unref(message);
    }
}

void gstmsgHandler::wakeUp(GstElement *pipeline)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    // A pipeline set to NULL leaves its bus flushing, and a flushing bus
    // drops what is posted: let it take messages again first.
    gst_bus_set_flushing(bus, FALSE);
    gst_bus_post(bus, gst_message_new_application(nullptr, gst_structure_new_empty(wakeUpName)));
    gst_object_unref(bus);
}

void gstmsgHandler::postRecordingStopped(GstElement *sink, const std::string &reason)
{
    GstStructure *structure = gst_structure_new(recordingStoppedName, "reason", G_TYPE_STRING, reason.c_str(), nullptr);
    gst_element_post_message(sink, gst_message_new_application(GST_OBJECT(sink), structure));
}

void gstmsgHandler::endStream()
{
    emit signalEndOfStream();
    gst_element_set_state(m_pPipeline, GST_STATE_NULL);
}

void gstmsgHandler::handleMessage(GstMessage *message)
{
    if (isApplication(message, recordingStoppedName)) {
        const gchar *reason = gst_structure_get_string(gst_message_get_structure(message), "reason");
        gchar *text = g_strdup_printf("ERROR: recording stopped, %s\r\n", reason ? reason : "");
        debugSerial(text);
        g_free(text);
        endStream();
        return;
    }
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gchar *details = nullptr;
        gst_message_parse_error(message, &error, &details);
        if (error) {
            gchar *text = g_strdup_printf("ERROR: %s\n", error->message);
            debugSerial(text);
            g_free(text);
            g_error_free(error);
        }
        if (details) {
            gchar *text = g_strdup_printf("[Debug details: %s]\n", details);
            debugSerial(text);
            g_free(text);
            g_free(details);
        }
        break;
    }
    case GST_MESSAGE_ELEMENT: {
        GstMpegtsSection *section = gst_message_parse_mpegts_section(message);
        if (section)
            handleSection(section);
        break;
    }
    case GST_MESSAGE_EOS:
        g_print("EOS\n");
        endStream();
        break;
    default: {
        gchar *text = g_strdup_printf("Unexpected message of type %d", static_cast<int>(GST_MESSAGE_TYPE(message)));
        debugSerial(text);
        g_free(text);
        break;
    }
    }
}

void gstmsgHandler::handleSection(GstMpegtsSection *section)
{
    const GstMpegtsSectionType type = GST_MPEGTS_SECTION_TYPE(section);
    const guint8 tableId = section->table_id;
    if (type == GST_MPEGTS_SECTION_PAT && tableId == 0x00)
        emit newPatSection(section);
    else if (type == GST_MPEGTS_SECTION_SDT && tableId == 0x42)
        emit newSdtSection(section);
    else if (type == GST_MPEGTS_SECTION_PMT && tableId == 0x02)
        emit newPmtSection(section);
    else if (type == GST_MPEGTS_SECTION_NIT && tableId == 0x40)
        emit newNitSection(section);
    else
        gst_mpegts_section_unref(section);
}
