#include "gstimpl.h"

#include <QDebug>
#include <QThread>

namespace {

// How long destruction waits for the bus poller before it says so.
constexpr unsigned long pollerEndMs = 5000;

void dropSections(std::vector<NIT_vector_Struct> *records)
{
    for (NIT_vector_Struct &record : *records)
        std::vector<uint8_t>().swap(record.data);
    records->clear();
}

void dropSections(std::vector<PMT_vector_Struct> *records)
{
    for (PMT_vector_Struct &record : *records)
        std::vector<uint8_t>().swap(record.data);
    records->clear();
}

// The bytes of a section as received, table_id to CRC_32.
class SectionBytes {
public:
    explicit SectionBytes(GstMpegtsSection *section) : m_pData(gst_mpegts_section_get_data(section))
    {
        if (m_pData)
            m_pBytes = static_cast<const uint8_t *>(g_bytes_get_data(m_pData, &m_size));
    }
    ~SectionBytes()
    {
        if (m_pData)
            g_bytes_unref(m_pData);
    }
    SectionBytes(const SectionBytes &) = delete;
    SectionBytes &operator=(const SectionBytes &) = delete;

    size_t size() const { return m_size; }
    std::vector<uint8_t> copy() const { return std::vector<uint8_t>(m_pBytes, m_pBytes + m_size); }

private:
    GBytes *m_pData;
    const uint8_t *m_pBytes = nullptr;
    gsize m_size = 0;
};

GstElement *makeQueue(const char *name, guint maxBuffers, guint maxBytes, guint64 maxTime)
{
    GstElement *queue = gst_element_factory_make("queue", name);
    if (queue)
        g_object_set(queue, "max-size-buffers", maxBuffers, "max-size-bytes", maxBytes, "max-size-time", maxTime,
                     nullptr);
    return queue;
}

} // namespace

gstImpl::gstImpl(GstElement *source)
    : QObject(nullptr), m_state(0), m_videoLinked(false), m_audioLinked(false), m_programNumber(0),
      m_pPipeline(nullptr), m_pThread(nullptr), m_pMsgHandler(nullptr), m_pSource(source), m_pQueue(nullptr),
      m_pTee(nullptr), m_videoWidth(-1), m_videoHeight(-1)
{
    qDebug() << "------------------gstImpl Constr ------------------";
    qDebug() << "------------------gstImpl createPipeline ------------------";

    m_pPipeline = gst_pipeline_new("Gstreamer player");
    m_pQueue = makeQueue("queue1", 0, 20000000, 0);
    m_pTee = gst_element_factory_make("tee", "tee");
    if (!m_pPipeline || !m_pSource || !m_pQueue || !m_pTee) {
        qDebug() << "Failed to create gstreamer element.";
        // Whatever was made is not in a pipeline: release it here.
        for (GstElement *orphan : {m_pSource, m_pQueue, m_pTee})
            if (orphan)
                gst_object_unref(gst_object_ref_sink(orphan));
        m_pSource = m_pQueue = m_pTee = nullptr;
        return;
    }
    gst_bin_add_many(GST_BIN(m_pPipeline), m_pSource, m_pQueue, m_pTee, nullptr);
    gst_element_link_many(m_pSource, m_pQueue, m_pTee, nullptr);

    m_pThread = new QThread();
    m_pMsgHandler = new gstmsgHandler(m_pPipeline);
    m_pMsgHandler->moveToThread(m_pThread);
    connect(m_pThread, SIGNAL(started()), m_pMsgHandler, SLOT(doWork()));
    connect(m_pMsgHandler, SIGNAL(newPatSection(GstMpegtsSection *)), this,
            SLOT(newPatSectionReceived(GstMpegtsSection *)), Qt::DirectConnection);
    connect(m_pMsgHandler, SIGNAL(newSdtSection(GstMpegtsSection *)), this,
            SLOT(newSdtSectionReceived(GstMpegtsSection *)), Qt::DirectConnection);
    connect(m_pMsgHandler, SIGNAL(newNitSection(GstMpegtsSection *)), this,
            SLOT(newNitSectionReceived(GstMpegtsSection *)), Qt::DirectConnection);
    connect(m_pMsgHandler, SIGNAL(newPmtSection(GstMpegtsSection *)), this,
            SLOT(newPmtSectionReceived(GstMpegtsSection *)), Qt::DirectConnection);
    connect(m_pMsgHandler, SIGNAL(signalEndOfStream()), this, SLOT(slotEndOfStream()), Qt::DirectConnection);
    m_pThread->start(QThread::InheritPriority);
}

gstImpl::~gstImpl()
{
    if (m_state != 0)
        stop();
    qDebug() << "------------------gstImpl Destruct ------------------";
    clearPIDFilter();
    if (m_pThread && m_pThread->isRunning()) {
        m_pThread->requestInterruption();
        gstmsgHandler::wakeUp(m_pPipeline);
        // Goes on the moment the poller has ended, after at most 5 s.
        // A poller still inside a bus wait would touch a freed pipeline:
        // wait for it rather than pull the pipeline from under it.
        if (!m_pThread->wait(pollerEndMs)) {
            qDebug() << "gstImpl: bus poller still running after 5 s, waiting for it";
            m_pThread->wait();
        }
    }
    delete m_pMsgHandler;
    delete m_pThread;
    if (m_pPipeline)
        gst_object_unref(m_pPipeline);
    gst_clear_caps(&m_pVideoCaps);
    gst_clear_caps(&m_pAudioCaps);
}

void gstImpl::beginStart(const char *line)
{
    qDebug() << line;
    gst_element_set_state(m_pPipeline, GST_STATE_NULL);
    m_state = 1;
}

void gstImpl::finishStart()
{
    m_videoLinked = false;
    m_audioLinked = false;
    m_videoWidth = -1;
    m_videoHeight = -1;
    {
        std::lock_guard<std::mutex> guard(m_decodeLock);
        gst_clear_caps(&m_pVideoCaps);
        gst_clear_caps(&m_pAudioCaps);
        m_pVideoPad = nullptr;
        m_pAudioPad = nullptr;
    }
    if (m_pFilesink) {
        m_recordingStopPosted = false;
        m_recordFile.open(m_recordLocation);
    }
    gst_element_set_state(m_pPipeline, GST_STATE_PLAYING);
}

void gstImpl::play(int programNumber)
{
    if (!m_pPipeline || !m_pTee)
        return;
    qDebug() << "------------------gstImpl play prog number=" << programNumber << "------------------";
    gst_element_set_state(m_pPipeline, GST_STATE_NULL);
    m_state = 1;
    m_programNumber = programNumber;
    if (!m_pDecodebin && !m_pVideoqueue && !m_pKmssink && !m_pAudioqueue && !m_pAudioconvert && !m_pAlsasink)
        buildDecodeBranch();
    finishStart();
}

std::vector<std::vector<GstElement *>> gstImpl::otherBranches() const
{
    std::vector<std::vector<GstElement *>> branches;
    if (m_pQueueTsParse && m_pTsParse && m_pFakesink)
        branches.push_back({m_pTee, m_pQueueTsParse, m_pTsParse, m_pFakesink});
    if (m_pQueueRec && m_pFilesink)
        branches.push_back({m_pTee, m_pQueueRec, m_pFilesink});
    if (m_pQueuePciesink && m_pPciesink)
        branches.push_back({m_pTee, m_pQueuePciesink, m_pPciesink});
    return branches;
}

void gstImpl::buildDecodeBranch()
{
    m_pDecodebin = gst_element_factory_make("decodebin", "decodebin1");
    m_pVideoqueue = gst_element_factory_make("queue", "queueVideo");
    m_pKmssink = gst_element_factory_make("kmssink", "kmssink1");
    m_pAudioqueue = gst_element_factory_make("queue", "queueAudio");
    m_pAudioconvert = gst_element_factory_make("audioconvert", "audioconvert1");
    m_pAlsasink = gst_element_factory_make("alsasink", "alsasink1");
    if (m_pDecodebin)
        g_object_set(m_pDecodebin, "max-size-buffers", 0, "max-size-bytes", 100000000, "max-size-time",
                     static_cast<guint64>(0), nullptr);
    if (m_pKmssink) {
        g_object_set(m_pKmssink, "max-lateness", static_cast<gint64>(200000000), nullptr);
        // Only the board's display sink knows "display-ratio".
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(m_pKmssink), "display-ratio"))
            g_object_set(m_pKmssink, "display-ratio", 0, nullptr);
    }
    if (m_pAudioqueue)
        g_object_set(m_pAudioqueue, "max-size-time", static_cast<guint64>(100000000000), "max-size-buffers", 1000,
                     nullptr);
    if (m_pDecodebin) {
        g_signal_connect(m_pDecodebin, "autoplug-select", G_CALLBACK(cb_autoplug_select_decodebin), this);
        g_signal_connect(m_pDecodebin, "pad-added", G_CALLBACK(cb_new_pad_decodebin), this);
        g_signal_connect(m_pDecodebin, "element-added", G_CALLBACK(cb_element_added_decodebin), this);
        g_signal_connect(m_pDecodebin, "autoplug-continue", G_CALLBACK(cb_new_stream_decodebin), this);
    }

    const std::vector<std::vector<GstElement *>> branches = otherBranches();
    for (const std::vector<GstElement *> &chain : branches)
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            gst_element_unlink(chain[i], chain[i + 1]);
    for (GstElement *element : {m_pDecodebin, m_pVideoqueue, m_pKmssink, m_pAudioqueue, m_pAudioconvert, m_pAlsasink})
        if (element)
            gst_bin_add(GST_BIN(m_pPipeline), element);
    gst_element_link(m_pTee, m_pDecodebin);
    gst_element_link(m_pVideoqueue, m_pKmssink);
    gst_element_link_many(m_pAudioqueue, m_pAudioconvert, m_pAlsasink, nullptr);
    for (const std::vector<GstElement *> &chain : branches)
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            gst_element_link(chain[i], chain[i + 1]);
}

void gstImpl::restart()
{
    qDebug() << "------------------gstImpl restart ------------------";
    play(m_programNumber);
}

int gstImpl::getVideoDecodedWidth()
{
    return m_videoWidth;
}

int gstImpl::getVideoDecodedHeight()
{
    return m_videoHeight;
}

GstCaps *gstImpl::getVideoDecodedCaps()
{
    std::lock_guard<std::mutex> guard(m_decodeLock);
    return m_pVideoCaps ? gst_caps_ref(m_pVideoCaps) : nullptr;
}

GstCaps *gstImpl::getAudioDecodedCaps()
{
    std::lock_guard<std::mutex> guard(m_decodeLock);
    return m_pAudioCaps ? gst_caps_ref(m_pAudioCaps) : nullptr;
}

GstAutoplugSelectResult gstImpl::cb_autoplug_select_decodebin(GstElement *, GstPad *, GstCaps *,
                                                              GstElementFactory *factory, gpointer)
{
    const gchar *name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
    g_print("Factory-select: %s\n", name);
    for (const char *skipped : {"aiurdemux", "h264parse", "h265parse"})
        if (g_strrstr(name, skipped))
            return GST_AUTOPLUG_SELECT_SKIP;
    return GST_AUTOPLUG_SELECT_TRY;
}

gboolean gstImpl::cb_new_stream_decodebin(GstElement *, GstPad *pad, GstCaps *caps, gpointer engine)
{
    auto *self = static_cast<gstImpl *>(engine);
    gchar *padName = gst_pad_get_name(pad);
    gchar *capsText = gst_caps_to_string(caps);
    g_print("DECODEBIN new stream: pad name=%s (address=%d); caps string=%s (address=%d)\n", padName,
            static_cast<int>(reinterpret_cast<intptr_t>(pad)), capsText, static_cast<int>(reinterpret_cast<intptr_t>(caps)));
    g_free(padName);
    g_free(capsText);

    const GstStructure *structure = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    const gchar *name = structure ? gst_structure_get_name(structure) : "";
    for (const char *passThrough : {"video/mpegts", "video/x-matroska", "video/x-raw", "audio/x-raw"})
        if (g_strrstr(name, passThrough))
            return TRUE;
    const bool video = g_strrstr(name, "video/") != nullptr;
    if (!video && g_strrstr(name, "audio/x-ac4"))
        return FALSE;
    if (!video && !g_strrstr(name, "audio/"))
        return FALSE;

    std::lock_guard<std::mutex> guard(self->m_decodeLock);
    GstCaps **kept = video ? &self->m_pVideoCaps : &self->m_pAudioCaps;
    GstPad **keptPad = video ? &self->m_pVideoPad : &self->m_pAudioPad;
    if (!*keptPad || *keptPad == pad) {
        gst_caps_replace(kept, nullptr);
        *kept = gst_caps_copy(caps);
        *keptPad = pad;
    }
    return TRUE;
}

void gstImpl::cb_new_pad_decodebin(GstElement *element, GstPad *pad, gpointer engine)
{
    auto *self = static_cast<gstImpl *>(engine);
    gchar *padName = gst_pad_get_name(pad);
    gchar *elementName = gst_element_get_name(element);
    g_print("A new pad %s was created for %s\n", padName, elementName);

    GstCaps *caps = gst_pad_get_current_caps(pad);
    gchar *capsText = caps ? gst_caps_to_string(caps) : g_strdup("");
    if (g_strrstr(capsText, "video") && !self->m_videoLinked) {
        gst_element_link(element, self->m_pVideoqueue);
        g_print("Link video %s of Decodebin with caps : %s\n", padName, capsText);
        const GstStructure *structure = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
        int value = 0;
        if (structure && gst_structure_get_int(structure, "width", &value))
            self->m_videoWidth = value;
        if (structure && gst_structure_get_int(structure, "height", &value))
            self->m_videoHeight = value;
        self->m_videoLinked = true;
    } else if (g_strrstr(capsText, "audio") && !self->m_audioLinked) {
        gst_element_link(element, self->m_pAudioqueue);
        g_print("Link audio %s of Decodebin with caps : %s\n", padName, capsText);
        self->m_audioLinked = true;
    }
    g_free(capsText);
    g_free(padName);
    g_free(elementName);
    if (caps)
        gst_caps_unref(caps);
}

void gstImpl::cb_element_added_decodebin(GstBin *, GstElement *element, gpointer engine)
{
    auto *self = static_cast<gstImpl *>(engine);
    gchar *name = gst_element_get_name(element);
    g_print("DECODBIN element-added: %s\r\n", name);
    if ((g_strrstr(name, "aiurdemux") || g_strrstr(name, "tsdemux")) &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(element), "program-number"))
        g_object_set(element, "program-number", self->m_programNumber.load(), nullptr);
    g_free(name);
}

void gstImpl::scan()
{
    if (!m_pPipeline || !m_pTee)
        return;
    beginStart("------------------gstImpl scan ------------------");
    clearPIDFilter();
    if (!m_pQueueTsParse && !m_pTsParse && !m_pFakesink) {
        m_pQueueTsParse = makeQueue("queueTsParse", 0, 0, 0);
        m_pTsParse = gst_element_factory_make("tsparse", "tsparse");
        m_pFakesink = gst_element_factory_make("fakesink", "fakesink");
        if (m_pFakesink)
            g_object_set(m_pFakesink, "async", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(m_pPipeline), m_pQueueTsParse, m_pTsParse, m_pFakesink, nullptr);
        gst_element_link_many(m_pTee, m_pQueueTsParse, m_pTsParse, m_pFakesink, nullptr);
    }
    finishStart();
}

void gstImpl::record(std::string location)
{
    if (!m_pPipeline || !m_pTee)
        return;
    beginStart("------------------gstImpl record ------------------");
    if (!m_pQueueRec && !m_pFilesink) {
        m_pQueueRec = makeQueue("queueRecord", 0, 0, 0);
        m_pFilesink = gst_element_factory_make("appsink", "filesink1");
        if (m_pFilesink) {
            // As fast as the stream comes, as a file sink writes.
            g_object_set(m_pFilesink, "sync", FALSE, nullptr);
            GstAppSinkCallbacks callbacks{};
            callbacks.eos = cb_eos_record;
            callbacks.new_sample = cb_new_sample_record;
            gst_app_sink_set_callbacks(GST_APP_SINK(m_pFilesink), &callbacks, this, nullptr);
        }
        gst_bin_add_many(GST_BIN(m_pPipeline), m_pQueueRec, m_pFilesink, nullptr);
        gst_element_link_many(m_pTee, m_pQueueRec, m_pFilesink, nullptr);
    }
    m_recordLocation = location;
    finishStart();
}

bool gstImpl::recording()
{
    return m_recordFile.isOpen();
}

GstFlowReturn gstImpl::cb_new_sample_record(GstAppSink *sink, gpointer engine)
{
    auto *self = static_cast<gstImpl *>(engine);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_FLUSHING;
    bool written = true;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        written = self->m_recordFile.write(map.data, map.size);
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    if (written)
        return GST_FLOW_OK;
    if (!self->m_recordingStopPosted.exchange(true))
        gstmsgHandler::postRecordingStopped(GST_ELEMENT(sink), self->m_recordFile.error());
    return GST_FLOW_EOS;
}

void gstImpl::cb_eos_record(GstAppSink *, gpointer engine)
{
    static_cast<gstImpl *>(engine)->m_recordFile.close();
}

void gstImpl::sendStream()
{
    if (!m_pPipeline || !m_pTee)
        return;
    beginStart("------------------gstImpl sendTSstream ------------------");
    if (!m_pQueuePciesink && !m_pPciesink) {
        m_pQueuePciesink = gst_element_factory_make("queue", "queuePciesink");
        m_pPciesink = gst_element_factory_make("pciesink", "pciesink1");
        gst_bin_add_many(GST_BIN(m_pPipeline), m_pQueuePciesink, m_pPciesink, nullptr);
        gst_element_link_many(m_pTee, m_pQueuePciesink, m_pPciesink, nullptr);
    }
    finishStart();
}

void gstImpl::removeBranchElement(GstElement **element)
{
    if (*element)
        gst_bin_remove(GST_BIN(m_pPipeline), *element);
    *element = nullptr;
}

void gstImpl::stop()
{
    if (m_state == 0)
        return;
    qDebug() << "------------------gstImpl stop ------------------";
    gst_element_set_state(m_pPipeline, GST_STATE_NULL);
    for (GstElement **element :
         {&m_pQueueTsParse, &m_pTsParse, &m_pFakesink, &m_pDecodebin, &m_pVideoqueue, &m_pKmssink, &m_pAudioqueue,
          &m_pAudioconvert, &m_pAlsasink, &m_pQueueRec, &m_pFilesink, &m_pQueuePciesink, &m_pPciesink})
        removeBranchElement(element);
    m_recordFile.close();
    m_state = 0;
}

void gstImpl::status(std::string *out)
{
    if (out)
        *out = m_state == 1 ? "running" : "stopped";
}

void gstImpl::clearPIDFilter()
{
    std::lock_guard<std::mutex> guard(m_tablesLock);
    m_SDT.clear();
    m_services.clear();
    dropSections(&m_NIT);
    m_programs.clear();
    m_PAT.clear();
    dropSections(&m_PMT);
}

void gstImpl::debugdotfile(std::string fileName)
{
    qDebug() << "------------------gstImpl debugdotfile ------------------";
    if (m_pPipeline)
        gst_debug_bin_to_dot_file(GST_BIN(m_pPipeline), GST_DEBUG_GRAPH_SHOW_ALL, fileName.c_str());
}

void gstImpl::slotEndOfStream()
{
    m_state = 0;
}

std::vector<uint8_t> gstImpl::getPAT()
{
    std::lock_guard<std::mutex> guard(m_tablesLock);
    return m_PAT;
}

std::vector<uint8_t> gstImpl::getSDT()
{
    std::lock_guard<std::mutex> guard(m_tablesLock);
    return m_SDT;
}

std::vector<uint8_t> gstImpl::getNIT()
{
    std::lock_guard<std::mutex> guard(m_tablesLock);
    std::vector<uint8_t> joined;
    for (size_t number = 0; number < m_NIT.size(); ++number)
        for (const NIT_vector_Struct &record : m_NIT)
            if (record.section_number == number)
                joined.insert(joined.end(), record.data.begin(), record.data.end());
    return joined;
}

bool gstImpl::getPMT(std::vector<uint8_t> *out)
{
    std::lock_guard<std::mutex> guard(m_tablesLock);
    for (const PMT_vector_Struct &record : m_PMT) {
        if (record.program_number == m_programNumber) {
            *out = record.data;
            return true;
        }
    }
    return false;
}

int gstImpl::getTotalNumberOfProgramsFound()
{
    std::lock_guard<std::mutex> guard(m_tablesLock);
    return static_cast<int>(m_programs.size());
}

int gstImpl::getProgramNumber(int index)
{
    std::lock_guard<std::mutex> guard(m_tablesLock);
    const std::vector<uint32_t> &list = m_services.empty() ? m_programs : m_services;
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        return 0;
    return static_cast<int>(list[static_cast<size_t>(index)]);
}

void gstImpl::newPatSectionReceived(GstMpegtsSection *section)
{
    {
        SectionBytes bytes(section);
        std::lock_guard<std::mutex> guard(m_tablesLock);
        if (m_PAT.size() == bytes.size()) {
            gst_mpegts_section_unref(section);
            return;
        }
        m_programs.clear();
        m_PAT = bytes.copy();
        GPtrArray *entries = gst_mpegts_section_get_pat(section);
        if (entries) {
            g_print("%d programs : \n", static_cast<int>(entries->len));
            for (guint i = 0; i < entries->len; ++i) {
                auto *entry = static_cast<GstMpegtsPatProgram *>(g_ptr_array_index(entries, i));
                if (entry->program_number != 0)
                    m_programs.push_back(entry->program_number);
            }
            g_ptr_array_unref(entries);
        }
    }
    g_print("new PAT received\n");
    gst_mpegts_section_unref(section);
}

void gstImpl::newSdtSectionReceived(GstMpegtsSection *section)
{
    {
        SectionBytes bytes(section);
        std::lock_guard<std::mutex> guard(m_tablesLock);
        if (m_SDT.size() == bytes.size()) {
            gst_mpegts_section_unref(section);
            return;
        }
        m_SDT = bytes.copy();
        m_services.clear();
        const GstMpegtsSDT *sdt = gst_mpegts_section_get_sdt(section);
        if (sdt) {
            for (guint i = 0; i < sdt->services->len; ++i) {
                auto *service = static_cast<GstMpegtsSDTService *>(g_ptr_array_index(sdt->services, i));
                g_print("Service %d : Program number(SID)= %d\n", static_cast<int>(i),
                        static_cast<int>(service->service_id));
                if (service->service_id != 0)
                    m_services.push_back(service->service_id);
            }
        }
    }
    g_print("new SDT received\n");
    gst_mpegts_section_unref(section);
}

void gstImpl::newNitSectionReceived(GstMpegtsSection *section)
{
    const uint16_t number = section->section_number;
    {
        std::lock_guard<std::mutex> guard(m_tablesLock);
        for (const NIT_vector_Struct &record : m_NIT) {
            if (record.section_number == number) {
                gst_mpegts_section_unref(section);
                return;
            }
        }
        m_NIT.push_back(NIT_vector_Struct{number, SectionBytes(section).copy()});
    }
    g_print("new NIT received (section: %d)\r\n", static_cast<int>(number));
    gst_mpegts_section_unref(section);
}

void gstImpl::newPmtSectionReceived(GstMpegtsSection *section)
{
    const GstMpegtsPMT *pmt = gst_mpegts_section_get_pmt(section);
    if (!pmt) {
        gst_mpegts_section_unref(section);
        return;
    }
    const uint16_t program = pmt->program_number;
    {
        std::lock_guard<std::mutex> guard(m_tablesLock);
        for (const PMT_vector_Struct &record : m_PMT) {
            if (record.program_number == program) {
                gst_mpegts_section_unref(section);
                return;
            }
        }
        m_PMT.push_back(PMT_vector_Struct{program, SectionBytes(section).copy()});
    }
    g_print("new PMT received program_number :%d\r\n", static_cast<int>(program));
    gst_mpegts_section_unref(section);
}
