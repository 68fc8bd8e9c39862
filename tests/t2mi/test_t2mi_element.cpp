// The "t2mi" element in real GStreamer pipelines, loaded from the
// project's plugin through a private registry.

#include "plugin/t2mipacket.h"
#include "t2miencapsulator.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_setenv("GST_PLUGIN_PATH", Z540_PLUGIN_DIR, TRUE);
        g_setenv("GST_REGISTRY", Z540_GST_REGISTRY, TRUE);
#ifdef Z540_SANITIZED
        // The plugin scanner is not built with the sanitizer and cannot
        // load a plugin that is: scan in this process instead.
        g_setenv("GST_REGISTRY_FORK", "no", TRUE);
#endif
        gst_init(nullptr, nullptr);
    }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

struct Stream {
    std::vector<std::vector<uint8_t>> inputs;
    Encapsulated encapsulated;
};

Stream twoPlpStream()
{
    EncapsulatorSettings settings;
    PlpSettings first, second;
    first.plpId = 0;
    first.issyBytes = 2;
    first.npd = true;
    first.dataFieldBytes = {1900};
    second.plpId = 1;
    second.highEfficiency = true;
    second.issyBytes = 3;
    second.dataFieldBytes = {2700, 400};
    settings.plps = {first, second};
    settings.adaptationEvery = 6;
    settings.otherPidEvery = 4;
    Stream stream;
    stream.inputs = {makeTransportStream(3, 400, {{5, 3}, {200, 270}}), makeTransportStream(4, 500)};
    stream.encapsulated = encapsulate(settings, stream.inputs);
    return stream;
}

std::string temporaryPath(const char *name)
{
    return std::string(Z540_TEST_DIR) + "/" + name + "-" + std::to_string(getpid());
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Plays the pipeline to its end; false on an error message.
bool runToEnd(GstElement *pipeline)
{
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message && !ended) {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        ADD_FAILURE() << "pipeline error: " << error->message;
        g_error_free(error);
    }
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    return ended;
}

std::vector<uint8_t> frameOf(GstElement *t2mi)
{
    GValueArray *array = nullptr;
    g_object_get(t2mi, "frame", &array, nullptr);
    std::vector<uint8_t> bytes;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    for (guint i = 0; array && i < array->n_values; ++i) {
        const GValue *value = g_value_array_get_nth(array, i);
        EXPECT_TRUE(G_VALUE_HOLDS_UCHAR(value));
        bytes.push_back(g_value_get_uchar(value));
    }
    if (array)
        g_value_array_free(array);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return bytes;
}

bool isWholeValidPacket(const std::vector<uint8_t> &frame)
{
    return frame.size() >= T2miPacket::headerSize + T2miPacket::crcSize &&
           frame.size() == T2miPacket::sizeFromHeader(frame.data()) && T2miPacket(frame.data()).crcValid();
}

TEST(T2miElement, PropertiesHaveTheirDefaultsAndAreSetInOneCall)
{
    GstElement *t2mi = gst_element_factory_make("t2mi", "t2mi");
    ASSERT_NE(t2mi, nullptr) << "the z540board plugin was not found in " Z540_PLUGIN_DIR;
    gint pid = -1, plpid = -1;
    g_object_get(t2mi, "pid", &pid, "plpid", &plpid, nullptr);
    EXPECT_EQ(pid, 4096);
    EXPECT_EQ(plpid, 0);
    EXPECT_TRUE(frameOf(t2mi).empty());
    g_object_set(t2mi, "pid", 256, "plpid", 3, nullptr);
    g_object_get(t2mi, "pid", &pid, "plpid", &plpid, nullptr);
    EXPECT_EQ(pid, 256);
    EXPECT_EQ(plpid, 3);
    gst_object_unref(t2mi);
}

TEST(T2miElement, FileToFileGivesTheChosenPlp)
{
    Stream stream = twoPlpStream();
    std::string in = temporaryPath("t2mi-in.ts"), out = temporaryPath("t2mi-out.ts");
    writeFile(in, stream.encapsulated.ts);
    for (size_t plp = 0; plp < stream.inputs.size(); ++plp) {
        SCOPED_TRACE("PLP " + std::to_string(plp));
        std::string description = "filesrc location=" + in + " blocksize=1000 ! t2mi name=t2mi pid=4096 plpid=" +
                                  std::to_string(plp) + " ! filesink location=" + out;
        GError *error = nullptr;
        GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
        ASSERT_EQ(error, nullptr) << error->message;
        ASSERT_TRUE(runToEnd(pipeline));
        GstElement *t2mi = gst_bin_get_by_name(GST_BIN(pipeline), "t2mi");
        std::vector<uint8_t> frame = frameOf(t2mi);
        EXPECT_TRUE(isWholeValidPacket(frame));
        EXPECT_EQ(frame, stream.encapsulated.lastT2miPacket);
        gst_object_unref(t2mi);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        EXPECT_TRUE(readFile(out) == stream.inputs[plp]);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// As behind udpsrc: datagrams of seven packets with MPEG-TS caps, while
// another thread keeps reading "frame".
TEST(T2miElement, DatagramsInWhileFrameIsReadFromAnotherThread)
{
    Stream stream = twoPlpStream();
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=source caps=\"video/mpegts, systemstream=(boolean)true, packetsize=(int)188\" format=bytes "
        "! t2mi name=t2mi ! appsink name=sink sync=false emit-signals=false",
        &error);
    ASSERT_EQ(error, nullptr) << error->message;
    GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstElement *t2mi = gst_bin_get_by_name(GST_BIN(pipeline), "t2mi");
    g_object_set(t2mi, "pid", 4096, "plpid", 1, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    std::atomic<bool> streaming{true}, reading{false};
    std::atomic<int> framesRead{0}, badFrames{0};
    std::thread reader([&] {
        while (streaming) {
            reading = true;
            std::vector<uint8_t> frame = frameOf(t2mi);
            if (!frame.empty()) {
                ++framesRead;
                if (!isWholeValidPacket(frame))
                    ++badFrames;
            }
        }
    });
    std::vector<uint8_t> output;
    std::thread puller([&] {
        while (GstSample *sample = [&] {
            GstSample *s = nullptr;
            g_signal_emit_by_name(sink, "pull-sample", &s);
            return s;
        }()) {
            GstBuffer *buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            output.insert(output.end(), map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
        }
    });
    // On a busy machine the reader may get its first turn late: the
    // datagrams go in once it reads, and it reads until it has a frame.
    auto waitFor = [](const auto &condition) {
        for (int slice = 0; slice < 1000 && !condition(); ++slice)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    waitFor([&] { return reading.load(); });
    const std::vector<uint8_t> &ts = stream.encapsulated.ts;
    for (size_t position = 0; position < ts.size(); position += 1316) {
        size_t size = std::min<size_t>(1316, ts.size() - position);
        GstBuffer *buffer = gst_buffer_new_memdup(ts.data() + position, size);
        GstFlowReturn flow;
        g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
        gst_buffer_unref(buffer);
        ASSERT_EQ(flow, GST_FLOW_OK);
    }
    GstFlowReturn flow;
    g_signal_emit_by_name(source, "end-of-stream", &flow);
    puller.join();
    waitFor([&] { return framesRead > 0; });
    streaming = false;
    reader.join();

    EXPECT_TRUE(output == stream.inputs[1]);
    EXPECT_GT(framesRead, 0);
    EXPECT_EQ(badFrames, 0);
    EXPECT_EQ(frameOf(t2mi), stream.encapsulated.lastT2miPacket);
    GstPad *src = gst_element_get_static_pad(t2mi, "src");
    GstCaps *caps = gst_pad_get_current_caps(src);
    ASSERT_NE(caps, nullptr);
    GstCaps *wanted = gst_caps_from_string("video/mpegts, packetsize=(int)188, systemstream=(boolean)true");
    EXPECT_TRUE(gst_caps_is_equal(caps, wanted));
    gst_caps_unref(wanted);
    gst_caps_unref(caps);
    gst_object_unref(src);

    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstElement *element : {source, sink, t2mi, pipeline})
        gst_object_unref(element);
}

} // namespace
