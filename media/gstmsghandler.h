#pragma once

#include <QObject>

#include <gst/gst.h>
#include <gst/mpegts/mpegts.h>

#include <cstdint>
#include <string>
#include <vector>

// One PMT section stored per program.
struct PMT_vector_Struct {
    uint16_t program_number = 0;
    std::vector<uint8_t> data; // from table_id to the end of CRC_32
};

// One NIT section stored per section number.
struct NIT_vector_Struct {
    uint16_t section_number = 0;
    std::vector<uint8_t> data; // from table_id to the end of CRC_32
};

// Drains the bus of one pipeline on a thread of its own: reports errors
// on the debug serial port, handles the end of the stream and of a
// recording the card did not take, and hands the
// PAT, SDT (actual), NIT (actual) and PMT sections to the engine. A
// section passed with a signal belongs to the receiving slot.
class gstmsgHandler : public QObject {
    Q_OBJECT
public:
    explicit gstmsgHandler(GstElement *pipeline);

    // Wakes a poller waiting on the bus of `pipeline`, so that it sees an
    // interruption requested just before at once instead of at the end of
    // its bus wait. Call it from any thread after requestInterruption; the
    // bus takes messages again afterwards, also when it was flushing.
    static void wakeUp(GstElement *pipeline);
    // Tells the poller of the pipeline that `sink` is in that the
    // recording it wrote had to stop (`reason`, as "<path>: <why>"): the
    // poller reports it and stops the pipeline, as at the end of the
    // stream. Call it from the streaming thread of the sink.
    static void postRecordingStopped(GstElement *sink, const std::string &reason);

signals:
    void newPatSection(GstMpegtsSection *section);
    void newSdtSection(GstMpegtsSection *section);
    void newNitSection(GstMpegtsSection *section);
    void newPmtSection(GstMpegtsSection *section);
    void signalEndOfStream();

public slots:
    // Polls until the thread's interruption is requested.
    void doWork();

public:
    // Hands a PAT, SDT (actual), NIT (actual) or PMT section to the
    // engine's slots and drops any other; takes the caller's reference.
    void handleSection(GstMpegtsSection *section);

private:
    void handleMessage(GstMessage *message);
    // The engine stops, the pipeline set to NULL from here.
    void endStream();

    GstElement *m_pPipeline;
};
