#pragma once
// The virtual board's hardware video decoders: "testvpudec_h264" and
// "testvpudec_h265" take H.264 and H.265 byte streams unparsed, as the
// board's decoder does. Each is a bin of the stream's parser and a
// software decoder, ranked above the plain software decoders.

#include <gst/gst.h>

G_BEGIN_DECLS

GST_ELEMENT_REGISTER_DECLARE(testvpudec_h264);
GST_ELEMENT_REGISTER_DECLARE(testvpudec_h265);

G_END_DECLS
