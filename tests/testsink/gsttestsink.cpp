// The test "kmssink" renders in time with the clock, as a display does,
// and instead of showing a frame counts it. Caps and counts go to the
// record file named by Z540_TEST_SINK_RECORD, one flushed line at a time.

#include "gsttestsink.h"

#include "testsinkrecord.h"

#include <gst/video/video.h>

#include <cerrno>
#include <cstdio>

GST_DEBUG_CATEGORY_STATIC(gst_test_sink_debug);
#define GST_CAT_DEFAULT gst_test_sink_debug

struct _GstTestSink {
    GstBaseSink parent;
    gint displayRatio; // property "display-ratio"; the board's sink has it, here it is only recorded
    // Streaming state, reset at start:
    FILE *record; // open while started when a record is asked for
    GstCaps *caps;
    GstVideoInfo info;
    guint64 frames;        // rendered since start
    guint64 framesWritten; // count in the last frame line
};

enum { PROP_0, PROP_DISPLAY_RATIO };

constexpr gint defaultDisplayRatio = 0;
// Like the video sinks of GStreamer: frames more than 20 ms late are dropped.
constexpr gint64 defaultMaxLateness = 20 * GST_MSECOND;

static GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

G_DEFINE_TYPE(GstTestSink, gst_test_sink, GST_TYPE_BASE_SINK);
GST_ELEMENT_REGISTER_DEFINE(kmssink, "kmssink", GST_RANK_NONE, GST_TYPE_TEST_SINK);

static void gst_test_sink_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    GstTestSink *self = GST_TEST_SINK(object);
    switch (id) {
    case PROP_DISPLAY_RATIO:
        GST_OBJECT_LOCK(self);
        self->displayRatio = g_value_get_int(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void gst_test_sink_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    GstTestSink *self = GST_TEST_SINK(object);
    switch (id) {
    case PROP_DISPLAY_RATIO:
        GST_OBJECT_LOCK(self);
        g_value_set_int(value, self->displayRatio);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void gst_test_sink_write_line(GstTestSink *self, const gchar *line)
{
    if (!self->record)
        return;
    if (fprintf(self->record, "%s\n", line) < 0 || fflush(self->record) != 0)
        GST_WARNING_OBJECT(self, "could not write the record: %s", g_strerror(errno));
}

static void gst_test_sink_write_frames(GstTestSink *self)
{
    if (self->frames == self->framesWritten)
        return;
    gchar *line = g_strdup_printf("%s %" G_GUINT64_FORMAT " %d %d", testsinkrecord::frameWord, self->frames,
                                  GST_VIDEO_INFO_WIDTH(&self->info), GST_VIDEO_INFO_HEIGHT(&self->info));
    gst_test_sink_write_line(self, line);
    g_free(line);
    self->framesWritten = self->frames;
}

static gboolean gst_test_sink_start(GstBaseSink *base)
{
    GstTestSink *self = GST_TEST_SINK(base);
    self->frames = 0;
    self->framesWritten = 0;
    gst_video_info_init(&self->info);
    const gchar *path = g_getenv(testsinkrecord::environmentVariable);
    if (!path || !*path)
        return TRUE;
    self->record = fopen(path, "ae");
    if (!self->record) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE, ("Could not open the display record \"%s\".", path),
                          ("fopen: %s", g_strerror(errno)));
        return FALSE;
    }
    GST_OBJECT_LOCK(self);
    gint displayRatio = self->displayRatio;
    GST_OBJECT_UNLOCK(self);
    gchar *line = g_strdup_printf("%s max-lateness %" G_GINT64_FORMAT " display-ratio %d", testsinkrecord::startWord,
                                  gst_base_sink_get_max_lateness(base), displayRatio);
    gst_test_sink_write_line(self, line);
    g_free(line);
    return TRUE;
}

static gboolean gst_test_sink_stop(GstBaseSink *base)
{
    GstTestSink *self = GST_TEST_SINK(base);
    gst_test_sink_write_frames(self);
    if (self->record) {
        fclose(self->record);
        self->record = nullptr;
    }
    gst_caps_replace(&self->caps, nullptr);
    return TRUE;
}

static gboolean gst_test_sink_set_caps(GstBaseSink *base, GstCaps *caps)
{
    GstTestSink *self = GST_TEST_SINK(base);
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Caps without a video size and format."),
                          ("caps %" GST_PTR_FORMAT, caps));
        return FALSE;
    }
    self->info = info;
    if (self->caps && gst_caps_is_equal(self->caps, caps))
        return TRUE;
    gst_caps_replace(&self->caps, caps);
    gchar *text = gst_caps_to_string(caps);
    gchar *line = g_strdup_printf("%s %s", testsinkrecord::capsWord, text);
    gst_test_sink_write_line(self, line);
    g_free(line);
    g_free(text);
    return TRUE;
}

static GstFlowReturn gst_test_sink_render(GstBaseSink *base, GstBuffer *)
{
    GstTestSink *self = GST_TEST_SINK(base);
    ++self->frames;
    if (self->frames == 1 || self->frames % testsinkrecord::frameLineEvery == 0)
        gst_test_sink_write_frames(self);
    return GST_FLOW_OK;
}

static gboolean gst_test_sink_event(GstBaseSink *base, GstEvent *event)
{
    // The base class has waited for the end to be due by the clock.
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS)
        gst_test_sink_write_frames(GST_TEST_SINK(base));
    return GST_BASE_SINK_CLASS(gst_test_sink_parent_class)->event(base, event);
}

static void gst_test_sink_class_init(GstTestSinkClass *klass)
{
    GObjectClass *objectClass = G_OBJECT_CLASS(klass);
    GstElementClass *elementClass = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass *baseClass = GST_BASE_SINK_CLASS(klass);

    objectClass->set_property = gst_test_sink_set_property;
    objectClass->get_property = gst_test_sink_get_property;

    g_object_class_install_property(
        objectClass, PROP_DISPLAY_RATIO,
        g_param_spec_int("display-ratio", "Display ratio", "How the picture fits the display (recorded only)",
                         G_MININT, G_MAXINT, defaultDisplayRatio,
                         static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_set_static_metadata(
        elementClass, "Virtual board display", "Sink/Video",
        "Counts the video frames it renders in time and records them to the file named by Z540_TEST_SINK_RECORD: "
        "lines \"start max-lateness <ns> display-ratio <n>\", \"caps <caps>\" and \"frame <count> <width> <height>\" "
        "(first frame, every 10th, at EOS and at stop)",
        "Z540MQX <support@ydrane.com>");

    baseClass->start = gst_test_sink_start;
    baseClass->stop = gst_test_sink_stop;
    baseClass->set_caps = gst_test_sink_set_caps;
    baseClass->render = gst_test_sink_render;
    baseClass->event = gst_test_sink_event;

    GST_DEBUG_CATEGORY_INIT(gst_test_sink_debug, "z540testsink", 0, "Virtual board display");
}

static void gst_test_sink_init(GstTestSink *self)
{
    self->displayRatio = defaultDisplayRatio;
    self->record = nullptr;
    self->caps = nullptr;
    gst_video_info_init(&self->info);
    self->frames = 0;
    self->framesWritten = 0;
    // A display: in time with the clock (the base class's default), late
    // frames dropped and reported upstream.
    gst_base_sink_set_max_lateness(GST_BASE_SINK(self), defaultMaxLateness);
    gst_base_sink_set_qos_enabled(GST_BASE_SINK(self), TRUE);
}
