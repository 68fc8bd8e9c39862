// The virtual board's display: the test "kmssink" in GStreamer with the
// system's plugins but not its KMS sink, its record, and the helpers.

#include "privateplugins.h"
#include "testsinkrecord.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string privatePluginDir = std::string(Z540_TEST_DIR) + "/system-plugins-without-kms";

class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_setenv("GST_PLUGIN_SYSTEM_PATH", makePrivatePluginDir(privatePluginDir).c_str(), TRUE);
        g_setenv("GST_PLUGIN_PATH", Z540_TEST_SINK_DIR ":" Z540_PLUGIN_DIR, TRUE);
        g_setenv("GST_REGISTRY", Z540_TEST_SINK_REGISTRY, TRUE);
        g_unsetenv(testsinkrecord::environmentVariable);
        gst_init(nullptr, nullptr);
    }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

std::string temporaryPath(const std::string &name)
{
    return std::string(Z540_TEST_DIR) + "/" + name + "-" + std::to_string(getpid());
}

// A record file of its own for the sinks this test starts.
class RecordFile {
public:
    explicit RecordFile(const std::string &name) : m_path(temporaryPath(name))
    {
        fs::remove(m_path);
        g_setenv(testsinkrecord::environmentVariable, m_path.c_str(), TRUE);
    }
    ~RecordFile()
    {
        g_unsetenv(testsinkrecord::environmentVariable);
        fs::remove(m_path);
    }
    SinkRecord read() const { return readSinkRecord(m_path); }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

GstElement *launch(const std::string &description)
{
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
        ADD_FAILURE() << description << ": " << error->message;
        g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        return nullptr;
    }
    return pipeline;
}

// Waits for the end of the stream; false (and a failure) on an error.
bool waitForEnd(GstElement *pipeline)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message =
        gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (!message)
        ADD_FAILURE() << "no end of stream";
    else if (!ended) {
        GError *error = nullptr;
        gchar *detail = nullptr;
        gst_message_parse_error(message, &error, &detail);
        ADD_FAILURE() << "pipeline error: " << error->message << " (" << (detail ? detail : "") << ")";
        g_error_free(error);
        g_free(detail);
    }
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    return ended;
}

void stopAndFree(GstElement *pipeline)
{
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

std::string pluginNameOf(const char *factoryName)
{
    GstElementFactory *factory = gst_element_factory_find(factoryName);
    if (!factory)
        return "";
    std::string name = gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory));
    gst_object_unref(factory);
    return name;
}

// --- The record file and its reader ---

struct RecordCase {
    const char *what;
    const char *text;
    SinkRecord expected;
};

SinkRecord recordOf(int starts, long long maxLateness, int displayRatio, int frames, int width, int height,
                    std::vector<std::string> caps)
{
    SinkRecord record;
    record.starts = starts;
    record.maxLateness = maxLateness;
    record.displayRatio = displayRatio;
    record.frames = frames;
    record.width = width;
    record.height = height;
    record.caps = caps;
    return record;
}

TEST(SinkRecordReader, ReadsTheLastStartAndSkipsWhatIsNotAWholeLine)
{
    const char *oneStart = "start max-lateness 200000000 display-ratio 0\n"
                           "caps video/x-raw, width=(int)320, height=(int)240\n"
                           "frame 1 320 240\nframe 10 320 240\nframe 20 320 240\nframe 25 320 240\n";
    const RecordCase cases[] = {
        {"empty", "", recordOf(0, 0, 0, 0, 0, 0, {})},
        {"started, nothing shown", "start max-lateness 20000000 display-ratio 3\n",
         recordOf(1, 20000000, 3, 0, 0, 0, {})},
        {"one start", oneStart,
         recordOf(1, 200000000, 0, 25, 320, 240, {"video/x-raw, width=(int)320, height=(int)240"})},
        {"a frame line being written", "start max-lateness 1 display-ratio 0\nframe 1 64 48\nframe 10 6",
         recordOf(1, 1, 0, 1, 64, 48, {})},
        {"caps change", "start max-lateness 1 display-ratio 0\ncaps a\nframe 1 64 48\ncaps b\nframe 2 32 16\n",
         recordOf(1, 1, 0, 2, 32, 16, {"a", "b"})},
        {"a second start", "start max-lateness 1 display-ratio 0\ncaps a\nframe 30 64 48\n"
                           "start max-lateness 2 display-ratio 5\ncaps b\nframe 1 32 16\n",
         recordOf(2, 2, 5, 1, 32, 16, {"b"})},
        {"lines of no meaning", "start max-lateness 1 display-ratio 0\nframes 9 9 9\nframe x 1 1\ncapsule\n"
                                "frame 4 8 8\n",
         recordOf(1, 1, 0, 4, 8, 8, {})},
    };
    std::string path = temporaryPath("record-reader");
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path, std::ios::trunc) << c.text;
        SinkRecord record = readSinkRecord(path);
        EXPECT_EQ(record.starts, c.expected.starts);
        EXPECT_EQ(record.maxLateness, c.expected.maxLateness);
        EXPECT_EQ(record.displayRatio, c.expected.displayRatio);
        EXPECT_EQ(record.frames, c.expected.frames);
        EXPECT_EQ(record.width, c.expected.width);
        EXPECT_EQ(record.height, c.expected.height);
        EXPECT_EQ(record.caps, c.expected.caps);
    }
    fs::remove(path);
    EXPECT_EQ(readSinkRecord(path).starts, 0) << "an absent file";
}

// --- The private plugin directory ---

std::set<std::string> namesIn(const std::string &dir)
{
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(PrivatePluginDir, LinksEverySystemPluginButTheKmsSink)
{
    std::string dir = temporaryPath("plugins");
    fs::remove_all(dir);
    ASSERT_EQ(makePrivatePluginDir(dir), dir);

    std::set<std::string> expected;
    for (const fs::directory_entry &entry : fs::directory_iterator(systemPluginDir()))
        if (entry.path().extension() == ".so" && entry.is_regular_file())
            expected.insert(entry.path().filename().string());
    ASSERT_EQ(expected.count("libgstkms.so"), 1u) << "this machine's GStreamer has no KMS sink to keep out";
    expected.erase("libgstkms.so");
    EXPECT_EQ(namesIn(dir), expected);
    for (const std::string &name : expected)
        EXPECT_EQ(fs::read_symlink(dir + "/" + name), fs::path(systemPluginDir()) / name);

    // Again over a stale link and a KMS link left from elsewhere.
    fs::create_symlink("/nonexistent/libgstgone.so", dir + "/libgstgone.so");
    fs::create_symlink(systemPluginDir() + "/libgstkms.so", dir + "/libgstkms.so");
    fs::remove(dir + "/libgstvideotestsrc.so");
    makePrivatePluginDir(dir);
    EXPECT_EQ(namesIn(dir), expected);
    fs::remove_all(dir);
}

// --- The element in the tests' registry ---

TEST(TestSinkRegistry, KmssinkIsOursAndTheOnlyOne)
{
    // A registry that once held the system's KMS sink keeps only one of
    // the two "kmssink" features, also after the KMS plugin is gone.
    EXPECT_EQ(pluginNameOf("kmssink"), "z540testsink") << "remove " Z540_TEST_SINK_REGISTRY " if it once held the KMS sink";
    GstPlugin *kms = gst_registry_find_plugin(gst_registry_get(), "kms");
    EXPECT_EQ(kms, nullptr) << "the system's KMS sink is in the registry";
    if (kms)
        gst_object_unref(kms);
    int named = 0;
    GList *factories = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_ANY, GST_RANK_NONE);
    for (GList *item = factories; item; item = item->next)
        named += std::string(GST_OBJECT_NAME(item->data)) == "kmssink";
    gst_plugin_feature_list_free(factories);
    EXPECT_EQ(named, 1);
    // The rest of the system and the board are there.
    EXPECT_EQ(pluginNameOf("videotestsrc"), "videotestsrc");
    EXPECT_EQ(pluginNameOf("tsdemux"), "mpegtsdemux");
    EXPECT_EQ(pluginNameOf("t2mi"), "z540board");
}

TEST(TestSinkElement, TakesTheDecodeBranchSettingsAndSyncsToTheClock)
{
    GstElement *sink = gst_element_factory_make("kmssink", "kmssink1");
    ASSERT_NE(sink, nullptr);
    GObjectClass *sinkClass = G_OBJECT_GET_CLASS(sink);
    GParamSpec *lateness = g_object_class_find_property(sinkClass, "max-lateness");
    GParamSpec *ratio = g_object_class_find_property(sinkClass, "display-ratio");
    ASSERT_NE(lateness, nullptr);
    ASSERT_NE(ratio, nullptr);
    EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(lateness), G_TYPE_INT64);
    EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(ratio), G_TYPE_INT);
    EXPECT_EQ(G_PARAM_SPEC_INT(ratio)->default_value, 0);

    gboolean sync = FALSE;
    gint64 maxLateness = 0;
    gint displayRatio = -1;
    g_object_get(sink, "sync", &sync, "max-lateness", &maxLateness, "display-ratio", &displayRatio, nullptr);
    EXPECT_TRUE(sync);
    EXPECT_EQ(maxLateness, 20 * GST_MSECOND);
    EXPECT_EQ(displayRatio, 0);

    for (gint value : {0, 7, 0}) {
        g_object_set(sink, "max-lateness", gint64(200000000) + value, "display-ratio", value, nullptr);
        g_object_get(sink, "max-lateness", &maxLateness, "display-ratio", &displayRatio, nullptr);
        EXPECT_EQ(maxLateness, 200000000 + value);
        EXPECT_EQ(displayRatio, value);
    }
    gst_object_unref(sink);
}

TEST(TestSinkElement, RecordsTheSettingsItStartsWith)
{
    RecordFile record("settings");
    GstElement *pipeline = launch("videotestsrc num-buffers=1 ! kmssink name=kmssink1");
    ASSERT_NE(pipeline, nullptr);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "kmssink1");
    g_object_set(sink, "max-lateness", gint64(200000000), "display-ratio", 4, nullptr);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    EXPECT_TRUE(waitForEnd(pipeline));
    stopAndFree(pipeline);
    SinkRecord shown = record.read();
    EXPECT_EQ(shown.starts, 1);
    EXPECT_EQ(shown.maxLateness, 200000000);
    EXPECT_EQ(shown.displayRatio, 4);
    EXPECT_EQ(shown.frames, 1);
}

// --- Pipelines ---

struct RawCase {
    int width;
    int height;
    const char *format;
    int buffers;
};

TEST(TestSinkPipeline, RawVideoIsCountedAtTheEndAndAfterStop)
{
    const RawCase cases[] = {{320, 240, "I420", 30}, {176, 144, "RGB", 12}, {64, 48, "GRAY8", 1}};
    for (const RawCase &c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.buffers));
        RecordFile record("raw");
        std::string caps = "video/x-raw,format=" + std::string(c.format) + ",width=" + std::to_string(c.width) +
                           ",height=" + std::to_string(c.height);
        GstElement *pipeline = launch("videotestsrc num-buffers=" + std::to_string(c.buffers) + " ! " + caps +
                                      " ! kmssink sync=false");
        ASSERT_NE(pipeline, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        EXPECT_TRUE(waitForEnd(pipeline));
        SinkRecord atEnd = record.read();
        stopAndFree(pipeline);
        SinkRecord afterStop = record.read();

        EXPECT_EQ(atEnd.frames, c.buffers);
        EXPECT_EQ(afterStop.frames, c.buffers);
        EXPECT_EQ(afterStop.width, c.width);
        EXPECT_EQ(afterStop.height, c.height);
        ASSERT_EQ(afterStop.caps.size(), 1u);
        GstCaps *received = gst_caps_from_string(afterStop.caps[0].c_str());
        GstCaps *sent = gst_caps_from_string(caps.c_str());
        ASSERT_NE(received, nullptr) << afterStop.caps[0];
        EXPECT_TRUE(gst_caps_is_subset(received, sent)) << afterStop.caps[0];
        gst_caps_unref(received);
        gst_caps_unref(sent);
    }
}

std::uint64_t renderedBy(GstElement *sink)
{
    GstStructure *stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    guint64 rendered = 0;
    gst_structure_get_uint64(stats, "rendered", &rendered);
    gst_structure_free(stats);
    return rendered;
}

GstPadProbeReturn noteBlocked(GstPad *, GstPadProbeInfo *, gpointer blocked)
{
    static_cast<std::atomic<bool> *>(blocked)->store(true);
    return GST_PAD_PROBE_OK;
}

// A live source never ends: the record is read while the sink runs, and
// its stop writes the final count.
TEST(TestSinkPipeline, RecordIsReadableWhileShowingAndCompleteAfterStop)
{
    RecordFile record("live");
    GstElement *pipeline = launch("videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=50/1 ! "
                                  "kmssink name=kmssink1");
    ASSERT_NE(pipeline, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    SinkRecord running;
    for (int poll = 0; poll < 1000 && running.frames < 2 * testsinkrecord::frameLineEvery; ++poll) {
        g_usleep(10000);
        running = record.read();
    }
    EXPECT_GE(running.frames, 2 * testsinkrecord::frameLineEvery);
    EXPECT_EQ(running.frames % testsinkrecord::frameLineEvery, 0);
    EXPECT_EQ(running.width, 160);

    // Hold the stream in front of the sink, so that what it has rendered
    // is known when it stops.
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "kmssink1");
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    std::atomic<bool> blocked{false};
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, noteBlocked, &blocked, nullptr);
    for (int poll = 0; poll < 1000 && !blocked; ++poll)
        g_usleep(10000);
    ASSERT_TRUE(blocked);
    std::uint64_t rendered = renderedBy(sink);
    gst_object_unref(pad);
    gst_object_unref(sink);
    stopAndFree(pipeline);
    SinkRecord stopped = record.read();
    EXPECT_EQ(std::uint64_t(stopped.frames), rendered);
    EXPECT_GE(stopped.frames, running.frames);
}

bool binHasVideoDecoder(GstElement *pipeline)
{
    bool found = false;
    GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        GstElementFactory *factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
        const gchar *klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
        found = klass && g_strrstr(klass, "Decoder") && g_strrstr(klass, "Video");
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return found;
}

// What the daemon's decode branch does: a transport stream through
// tsdemux and decodebin to the display, for codecs this machine encodes.
// The display shows every frame as soon as it is decoded (sync=false): a
// synchronised sink drops the frames that a busy machine decodes late,
// and the count is what this test checks.
TEST(TestSinkPipeline, ShowsVideoDecodedFromATransportStream)
{
    for (const char *encoder : {"avenc_mpeg4 ! mpeg4videoparse", "x265enc ! h265parse"}) {
        SCOPED_TRACE(encoder);
        RecordFile record("decoded");
        GstElement *pipeline = launch("videotestsrc num-buffers=30 ! video/x-raw,width=320,height=240,framerate=25/1 ! " +
                                      std::string(encoder) + " ! mpegtsmux ! tsdemux ! decodebin ! kmssink sync=false");
        ASSERT_NE(pipeline, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        EXPECT_TRUE(waitForEnd(pipeline));
        EXPECT_TRUE(binHasVideoDecoder(pipeline));
        stopAndFree(pipeline);
        SinkRecord shown = record.read();
        EXPECT_EQ(shown.frames, 30);
        EXPECT_EQ(shown.width, 320);
        EXPECT_EQ(shown.height, 240);
        ASSERT_EQ(shown.caps.size(), 1u);
        EXPECT_NE(shown.caps[0].find("width=(int)320"), std::string::npos) << shown.caps[0];
    }
}

TEST(TestSinkInspect, GstInspectNamesOurPluginAndWarnsOfNothing)
{
#ifdef Z540_SANITIZED
    GTEST_SKIP() << "the uninstrumented gst-inspect-1.0 cannot load an instrumented plugin";
#endif
    gchar *output = nullptr, *errors = nullptr;
    gint status = -1;
    GError *error = nullptr;
    ASSERT_TRUE(g_spawn_command_line_sync("gst-inspect-1.0 kmssink", &output, &errors, &status, &error))
        << error->message;
    std::string text = std::string(output) + errors;
    g_free(output);
    g_free(errors);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << text;
    EXPECT_NE(text.find("z540testsink"), std::string::npos) << text;
    EXPECT_NE(text.find("display-ratio"), std::string::npos) << text;
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    EXPECT_EQ(text.find("CRITICAL"), std::string::npos) << text;
}

} // namespace
