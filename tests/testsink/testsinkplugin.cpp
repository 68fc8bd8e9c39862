// The plugin of the virtual board's display; only the tests load it.

#include "gsttestsink.h"

#include <gst/gst.h>

#define PACKAGE "z540testsink"

static gboolean plugin_init(GstPlugin *plugin)
{
    return GST_ELEMENT_REGISTER(kmssink, plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, z540testsink, "The Z540MQX virtual board's display",
                  plugin_init, Z540_VERSION, "Proprietary", "z540mqx", "https://www.ydrane.com")
