#pragma once

#include "gstmsghandler.h"
#include "recordfile.h"

#include <QObject>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/mpegts/mpegts.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class QThread;

// The answers decodebin takes from its "autoplug-select" signal; the enum
// lives in decodebin's own plugin, so users of the signal declare it.
typedef enum {
    GST_AUTOPLUG_SELECT_TRY,
    GST_AUTOPLUG_SELECT_EXPOSE,
    GST_AUTOPLUG_SELECT_SKIP,
} GstAutoplugSelectResult;

// The pipeline engine of one stream source: the pipeline "Gstreamer
// player" with its trunk (source bin, queue, tee) and the branches hung
// on the tee on demand (scan, decode, record, forward); the bus poller on
// its own thread; and the table store of the sections it collected.
class gstImpl : public QObject {
    Q_OBJECT
public:
    // Takes the source bin; the pipeline owns it from then on.
    explicit gstImpl(GstElement *source);
    ~gstImpl() override;

    // Runs the pipeline with the scan branch, the tables collected afresh.
    void scan();
    // Writes the stream to `location` through the record branch: the file
    // starts afresh at every start of the pipeline while the branch exists.
    void record(std::string location);
    // The record branch has its file open and writes to it.
    bool recording();
    // Hands the stream to the FPGA through the forward branch.
    void sendStream();
    // Decodes program `programNumber` to the display and the sound card.
    void play(int programNumber);
    // Sets the pipeline to NULL and removes every branch; the trunk and
    // the tables stay. Does nothing while stopped.
    void stop();
    // "running" or "stopped"; a null pointer is left alone.
    void status(std::string *out);
    // Empties the table store.
    void clearPIDFilter();
    void debugdotfile(std::string fileName);

    // What the decoder found since the last start: the decoded picture
    // size (-1 until seen), and the caps of the coded video and audio
    // streams as a new reference the caller releases (null until seen).
    int getVideoDecodedWidth();
    int getVideoDecodedHeight();
    GstCaps *getVideoDecodedCaps();
    GstCaps *getAudioDecodedCaps();

    // The decoder's signals, with the engine as user data.
    static GstAutoplugSelectResult cb_autoplug_select_decodebin(GstElement *bin, GstPad *pad, GstCaps *caps,
                                                                GstElementFactory *factory, gpointer engine);
    static gboolean cb_new_stream_decodebin(GstElement *bin, GstPad *pad, GstCaps *caps, gpointer engine);
    static void cb_new_pad_decodebin(GstElement *element, GstPad *pad, gpointer engine);
    static void cb_element_added_decodebin(GstBin *bin, GstElement *element, gpointer engine);
    // The record branch's sink, on its streaming thread.
    static GstFlowReturn cb_new_sample_record(GstAppSink *sink, gpointer engine);
    static void cb_eos_record(GstAppSink *sink, gpointer engine);

    // The table store, read on the command thread while the poller thread
    // writes it: each accessor hands out a copy taken under m_tablesLock.
    std::vector<uint8_t> getPAT();
    std::vector<uint8_t> getSDT();
    // The NIT sections joined in section-number order, those numbered
    // below the count of sections stored (0 and 2 of {0, 2} give 0 alone).
    std::vector<uint8_t> getNIT();
    // The PMT of the program last given to play; false when none is stored.
    bool getPMT(std::vector<uint8_t> *out);
    int getTotalNumberOfProgramsFound();
    // The program at `index` of the service list (the program list when no
    // SDT named any); 0 when out of range.
    int getProgramNumber(int index);

public slots:
    // Plays the program last played again.
    void restart();
    // Section slots, called on the poller thread; each owns its section.
    void newPatSectionReceived(GstMpegtsSection *section);
    void newSdtSectionReceived(GstMpegtsSection *section);
    void newNitSectionReceived(GstMpegtsSection *section);
    void newPmtSectionReceived(GstMpegtsSection *section);
    void slotEndOfStream();

private:
    // The first steps shared by every start operation.
    void beginStart(const char *line);
    // The last steps: the decode observations reset, the pipeline playing.
    void finishStart();
    void buildDecodeBranch();
    // The other branches' chains from the tee, so that the decoder can be
    // linked to the tee before them.
    std::vector<std::vector<GstElement *>> otherBranches() const;
    void removeBranchElement(GstElement **element);

    // 1 while running, 0 when stopped; also written by the poller thread
    // at the end of the stream.
    std::atomic<int> m_state;
    std::atomic<bool> m_videoLinked;
    std::atomic<bool> m_audioLinked;
    std::atomic<int> m_programNumber;

    // The table store, guarded by m_tablesLock.
    std::mutex m_tablesLock;
    std::vector<uint8_t> m_SDT;
    std::vector<uint32_t> m_programs;
    std::vector<uint32_t> m_services;
    std::vector<uint8_t> m_PAT;
    std::vector<NIT_vector_Struct> m_NIT;
    std::vector<PMT_vector_Struct> m_PMT;

    GstElement *m_pPipeline;
    QThread *m_pThread;
    gstmsgHandler *m_pMsgHandler;
    GstElement *m_pSource;
    GstElement *m_pQueue;
    GstElement *m_pTee;
    GstElement *m_pQueueTsParse = nullptr;
    GstElement *m_pTsParse = nullptr;
    GstElement *m_pFakesink = nullptr;
    GstElement *m_pDecodebin = nullptr;
    GstElement *m_pVideoqueue = nullptr;
    GstElement *m_pKmssink = nullptr;
    GstElement *m_pAudioqueue = nullptr;
    GstElement *m_pAudioconvert = nullptr;
    GstElement *m_pAlsasink = nullptr;
    GstElement *m_pQueueRec = nullptr;
    // The record branch's sink: an appsink that writes through
    // m_recordFile (named "filesink1", as the file sink it stands for).
    GstElement *m_pFilesink = nullptr;
    std::string m_recordLocation;
    RecordFile m_recordFile;
    // The poller was told that the recording stopped since the file was
    // opened: it is told once.
    std::atomic<bool> m_recordingStopPosted{false};
    GstElement *m_pQueuePciesink = nullptr;
    GstElement *m_pPciesink = nullptr;
    std::atomic<int> m_videoWidth;
    std::atomic<int> m_videoHeight;
    // The coded caps (the engine's own copies) and the pads they came
    // from (identity only), written on streaming threads: m_decodeLock.
    std::mutex m_decodeLock;
    GstCaps *m_pVideoCaps = nullptr;
    GstPad *m_pVideoPad = nullptr;
    GstCaps *m_pAudioCaps = nullptr;
    GstPad *m_pAudioPad = nullptr;
};
