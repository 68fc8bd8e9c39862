#pragma once
// The "t2mi" element: takes a transport stream that carries T2-MI on one
// PID and gives the transport stream of one PLP.

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_T2MI (gst_t2mi_get_type())
G_DECLARE_FINAL_TYPE(GstT2mi, gst_t2mi, GST, T2MI, GstElement)

GST_ELEMENT_REGISTER_DECLARE(t2mi);

G_END_DECLS
