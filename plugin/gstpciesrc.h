#pragma once
// The "pciesrc" element: the transport stream the FPGA sends over PCIe,
// read from the Xillybus read device.

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_PCIE_SRC (gst_pcie_src_get_type())
G_DECLARE_FINAL_TYPE(GstPcieSrc, gst_pcie_src, GST, PCIE_SRC, GstPushSrc)

GST_ELEMENT_REGISTER_DECLARE(pciesrc);

G_END_DECLS
