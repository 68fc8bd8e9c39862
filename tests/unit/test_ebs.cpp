#include "commands/uart_command.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

struct CodeCase {
    const char *caps;
    int code;
};

class EbsCodes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    static void expectCodes(const CodeCase *cases, size_t count, int (*code)(const GstCaps *))
    {
        for (size_t i = 0; i < count; ++i) {
            GstCaps *caps = gst_caps_from_string(cases[i].caps);
            ASSERT_NE(caps, nullptr) << cases[i].caps;
            EXPECT_EQ(code(caps), cases[i].code) << cases[i].caps;
            gst_caps_unref(caps);
        }
        EXPECT_EQ(code(nullptr), 0);
    }
};

TEST_F(EbsCodes, VideoCodeOfEachCodedStream)
{
    const CodeCase cases[] = {
        {"video/mpeg, mpegversion=(int)1", 1},
        {"video/mpeg, mpegversion=(int)2, systemstream=(boolean)false", 1},
        {"video/mpeg, mpegversion=(int)4", 3},
        {"video/mpeg", 0},
        {"video/x-h265, stream-format=(string)byte-stream", 15},
        {"video/x-vp9", 14},
        {"video/x-vp8", 10},
        {"video/x-vp6", 8},
        {"video/x-h264, stream-format=(string)byte-stream", 2},
        {"video/x-theora", 0},
    };
    expectCodes(cases, sizeof(cases) / sizeof(cases[0]), EbsVideoCode);
}

TEST_F(EbsCodes, AudioCodeOfEachCodedStream)
{
    const CodeCase cases[] = {
        {"audio/mpeg", 0},
        {"audio/mpeg, mpegversion=(int)4, stream-format=(string)adts", 1},
        {"audio/mpeg, mpegversion=(int)1, layer=(int)3", 5},
        {"audio/mpeg, mpegversion=(int)1, layer=(int)2", 4},
        {"audio/mpeg, mpegversion=(int)1, layer=(int)1", 3},
        {"audio/mpeg, mpegversion=(int)1", 0},
        {"audio/mpeg, mpegversion=(int)2", 1},
        {"audio/x-ac3", 2},
        {"audio/x-eac3", 7},
        {"audio/x-ac4", 11},
        {"audio/x-opus", 0},
    };
    expectCodes(cases, sizeof(cases) / sizeof(cases[0]), EbsAudioCode);
}

} // namespace
