// The plugin of the virtual board's display and video decoders; only the
// tests load it.

#include "gsttestsink.h"
#include "gsttestvpudec.h"

#include <gst/gst.h>

#define PACKAGE "z540testsink"

static gboolean plugin_init(GstPlugin *plugin)
{
    gboolean registered = GST_ELEMENT_REGISTER(kmssink, plugin);
    registered &= GST_ELEMENT_REGISTER(testvpudec_h264, plugin);
    registered &= GST_ELEMENT_REGISTER(testvpudec_h265, plugin);
    return registered;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, z540testsink, "The Z540MQX virtual board's display",
                  plugin_init, Z540_VERSION, "Proprietary", "z540mqx", "https://www.ydrane.com")
