#include "gsttestvpudec.h"

GST_DEBUG_CATEGORY_STATIC(gst_test_vpu_dec_debug);
#define GST_CAT_DEFAULT gst_test_vpu_dec_debug

namespace {

// What one decoder of the pair is made of.
struct Codec {
    const char *longName;
    const char *sinkCaps;
    const char *parser;
    const char *decoder;
};

const Codec h264{"H.264 video decoder of the virtual board", "video/x-h264, stream-format=(string)byte-stream",
                 "h264parse", "avdec_h264"};
const Codec h265{"H.265 video decoder of the virtual board", "video/x-h265, stream-format=(string)byte-stream",
                 "h265parse", "avdec_h265"};

// Parser and decoder inside the bin, the bin's pads ghosting their ends.
void buildBin(GstBin *bin, const Codec &codec)
{
    GstElement *parser = gst_element_factory_make(codec.parser, nullptr);
    GstElement *decoder = gst_element_factory_make(codec.decoder, nullptr);
    if (!parser || !decoder) {
        GST_ERROR_OBJECT(bin, "%s or %s is missing", codec.parser, codec.decoder);
        if (parser)
            gst_object_unref(gst_object_ref_sink(parser));
        if (decoder)
            gst_object_unref(gst_object_ref_sink(decoder));
        return;
    }
    gst_bin_add_many(bin, parser, decoder, nullptr);
    gst_element_link(parser, decoder);
    GstPad *sink = gst_element_get_static_pad(parser, "sink");
    GstPad *src = gst_element_get_static_pad(decoder, "src");
    gst_element_add_pad(GST_ELEMENT(bin), gst_ghost_pad_new("sink", sink));
    gst_element_add_pad(GST_ELEMENT(bin), gst_ghost_pad_new("src", src));
    gst_object_unref(sink);
    gst_object_unref(src);
}

void describe(GstElementClass *elementClass, const Codec &codec)
{
    GstCaps *sinkCaps = gst_caps_from_string(codec.sinkCaps);
    GstCaps *srcCaps = gst_caps_from_string("video/x-raw");
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sinkCaps));
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, srcCaps));
    gst_caps_unref(sinkCaps);
    gst_caps_unref(srcCaps);
    gst_element_class_set_static_metadata(elementClass, codec.longName, "Codec/Decoder/Video/Hardware",
                                          "Decodes the byte stream as given, parsed or not",
                                          "Z540MQX <support@ydrane.com>");
    if (!gst_test_vpu_dec_debug)
        GST_DEBUG_CATEGORY_INIT(gst_test_vpu_dec_debug, "testvpudec", 0, "virtual board video decoders");
}

} // namespace

G_BEGIN_DECLS
#define GST_TYPE_TEST_VPU_DEC_H264 (gst_test_vpu_dec_h264_get_type())
G_DECLARE_FINAL_TYPE(GstTestVpuDecH264, gst_test_vpu_dec_h264, GST, TEST_VPU_DEC_H264, GstBin)
#define GST_TYPE_TEST_VPU_DEC_H265 (gst_test_vpu_dec_h265_get_type())
G_DECLARE_FINAL_TYPE(GstTestVpuDecH265, gst_test_vpu_dec_h265, GST, TEST_VPU_DEC_H265, GstBin)
G_END_DECLS

struct _GstTestVpuDecH264 {
    GstBin parent;
};
struct _GstTestVpuDecH265 {
    GstBin parent;
};

G_DEFINE_TYPE(GstTestVpuDecH264, gst_test_vpu_dec_h264, GST_TYPE_BIN);
G_DEFINE_TYPE(GstTestVpuDecH265, gst_test_vpu_dec_h265, GST_TYPE_BIN);
GST_ELEMENT_REGISTER_DEFINE(testvpudec_h264, "testvpudec_h264", GST_RANK_PRIMARY + 1, GST_TYPE_TEST_VPU_DEC_H264);
GST_ELEMENT_REGISTER_DEFINE(testvpudec_h265, "testvpudec_h265", GST_RANK_PRIMARY + 1, GST_TYPE_TEST_VPU_DEC_H265);

static void gst_test_vpu_dec_h264_class_init(GstTestVpuDecH264Class *klass)
{
    describe(GST_ELEMENT_CLASS(klass), h264);
}

static void gst_test_vpu_dec_h264_init(GstTestVpuDecH264 *self)
{
    buildBin(GST_BIN(self), h264);
}

static void gst_test_vpu_dec_h265_class_init(GstTestVpuDecH265Class *klass)
{
    describe(GST_ELEMENT_CLASS(klass), h265);
}

static void gst_test_vpu_dec_h265_init(GstTestVpuDecH265 *self)
{
    buildBin(GST_BIN(self), h265);
}
