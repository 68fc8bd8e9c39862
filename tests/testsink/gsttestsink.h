#pragma once
// The virtual board's display: a video sink registered as "kmssink" that
// shows nothing, counts the frames it renders and records the caps it
// receives (see testsinkrecord.h for the record).

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_TEST_SINK (gst_test_sink_get_type())
G_DECLARE_FINAL_TYPE(GstTestSink, gst_test_sink, GST, TEST_SINK, GstBaseSink)

GST_ELEMENT_REGISTER_DECLARE(kmssink);

G_END_DECLS
