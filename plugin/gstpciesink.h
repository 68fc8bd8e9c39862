#pragma once
// The "pciesink" element: hands a transport stream to the FPGA through
// the Xillybus write device.

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_PCIE_SINK (gst_pcie_sink_get_type())
G_DECLARE_FINAL_TYPE(GstPcieSink, gst_pcie_sink, GST, PCIE_SINK, GstBaseSink)

GST_ELEMENT_REGISTER_DECLARE(pciesink);

G_END_DECLS
