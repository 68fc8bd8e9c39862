// pciesrc and pciesink over FIFOs standing for the Xillybus devices, with
// the plugin just built in a private registry.

#include "fifoends.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class PcieElements : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("GST_PLUGIN_PATH", Z540_PLUGIN_DIR, 1);
        setenv("GST_REGISTRY", Z540_GST_REGISTRY, 1);
        gst_init(nullptr, nullptr);
    }

    void SetUp() override
    {
        m_dir = std::string(Z540_TEST_DIR) + "/pcie-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }

    std::string fifo(const char *name)
    {
        std::string path = m_dir + "/" + name;
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    // Runs `pipeline` until the end of the stream or an error; returns the
    // error text, empty at a clean end.
    static std::string runToEnd(GstElement *pipeline, GstClockTime timeout = 20 * GST_SECOND)
    {
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *message = gst_bus_timed_pop_filtered(
            bus, timeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        std::string error = message ? "" : "no end of stream in time";
        if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError *gerror = nullptr;
            gst_message_parse_error(message, &gerror, nullptr);
            error = gerror->message;
            g_error_free(gerror);
        }
        if (message)
            gst_message_unref(message);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        return error;
    }

    static Bytes pattern(size_t size)
    {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i % 251);
        return bytes;
    }

    std::string m_dir;
};

struct Received {
    Bytes bytes;
    std::vector<size_t> bufferSizes;
};

void onHandoff(GstElement *, GstBuffer *buffer, GstPad *, gpointer user)
{
    auto *received = static_cast<Received *>(user);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    received->bytes.insert(received->bytes.end(), map.data, map.data + map.size);
    received->bufferSizes.push_back(map.size);
    gst_buffer_unmap(buffer, &map);
}

TEST_F(PcieElements, SourceDeliversWhatTheWriterSendsAndEndsWhenItCloses)
{
    const std::string device = fifo("xillybus_read_32");
    const Bytes sent = pattern(188 * 1000 + 77);
    GstElement *pipeline = gst_parse_launch(
        ("pciesrc device=" + device + " blocksize=18800 ! fakesink name=sink signal-handoffs=true").c_str(), nullptr);
    ASSERT_NE(pipeline, nullptr);
    Received received;
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(sink, "handoff", G_CALLBACK(onHandoff), &received);
    gst_object_unref(sink);

    std::thread writer([&] {
        int fd = fifoends::openWriter(device, 10000); // waits for the element to open its end
        ASSERT_NE(fd, -1) << "pciesrc never opened " << device;
        for (size_t at = 0; at < sent.size(); at += 5000) {
            EXPECT_TRUE(fifoends::writeAll(fd, sent.data() + at, std::min<size_t>(5000, sent.size() - at), 10000));
            usleep(1000);
        }
        close(fd);
    });
    EXPECT_EQ(runToEnd(pipeline), "");
    writer.join();
    gst_object_unref(pipeline);

    EXPECT_EQ(received.bytes, sent);
    for (size_t size : received.bufferSizes)
        EXPECT_LE(size, 18800u);
}

TEST_F(PcieElements, SinkWritesEveryByteToADeviceThatTakesThemInPieces)
{
    const std::string device = fifo("xillybus_write_32");
    const std::string input = m_dir + "/input.ts";
    const Bytes sent = pattern(1024 * 1024 + 13); // far more than the FIFO holds
    {
        FILE *file = std::fopen(input.c_str(), "wb");
        std::fwrite(sent.data(), 1, sent.size(), file);
        std::fclose(file);
    }
    Bytes drained;
    // The reader is there when the sink opens the device.
    const int fd = fifoends::openReader(device);
    ASSERT_NE(fd, -1);
    std::thread reader([&] {
        drained = fifoends::readToEnd(fd, 30000);
        close(fd);
    });
    GstElement *pipeline =
        gst_parse_launch(("filesrc location=" + input + " blocksize=65536 ! pciesink device=" + device).c_str(), nullptr);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(runToEnd(pipeline), "");
    gst_object_unref(pipeline);
    reader.join();
    EXPECT_EQ(drained, sent);
}

TEST_F(PcieElements, MissingDevicesAreElementErrorsWithAClearText)
{
    const std::string missing = m_dir + "/no-such-device";
    const struct {
        std::string launch;
    } cases[] = {
        {"pciesrc device=" + missing + " ! fakesink"},
        {"fakesrc num-buffers=1 ! pciesink device=" + missing},
    };
    for (const auto &c : cases) {
        GstElement *pipeline = gst_parse_launch(c.launch.c_str(), nullptr);
        ASSERT_NE(pipeline, nullptr);
        std::string error = runToEnd(pipeline, 5 * GST_SECOND);
        EXPECT_NE(error.find("Could not open the PCIe stream device \"" + missing + "\""), std::string::npos)
            << c.launch << ": " << error;
        gst_object_unref(pipeline);
    }
}

TEST_F(PcieElements, DefaultDevicesAreTheBoardsXillybusDevices)
{
    const struct {
        const char *factory;
        const char *device;
    } cases[] = {
        {"pciesrc", Z540_BOARD_ROOT "/dev/xillybus_read_32"},
        {"pciesink", Z540_BOARD_ROOT "/dev/xillybus_write_32"},
    };
    for (const auto &c : cases) {
        GstElement *element = gst_element_factory_make(c.factory, nullptr);
        ASSERT_NE(element, nullptr) << c.factory;
        gchar *device = nullptr;
        g_object_get(element, "device", &device, nullptr);
        EXPECT_STREQ(device, c.device);
        g_free(device);
        gst_object_unref(element);
    }
}

} // namespace
