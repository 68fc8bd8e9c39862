// The board's GStreamer plugin: one line per element.

#include "plugin/gstt2mi.h"

#include <gst/gst.h>

#define PACKAGE "z540board"

static gboolean plugin_init(GstPlugin *plugin)
{
    gboolean registered = FALSE;
    registered |= GST_ELEMENT_REGISTER(t2mi, plugin);
    return registered;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, z540board, "Elements of the Z540MQX stream board", plugin_init,
                  Z540_VERSION, "Proprietary", "z540mqx", "https://www.ydrane.com")
