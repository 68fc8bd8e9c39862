// The board's GStreamer plugin: one line per element.

#include "plugin/gstpciesink.h"
#include "plugin/gstpciesrc.h"
#include "plugin/gstt2mi.h"

#include <gst/gst.h>

#define PACKAGE "z540board"

static gboolean plugin_init(GstPlugin *plugin)
{
    gboolean registered = FALSE;
    registered |= GST_ELEMENT_REGISTER(pciesrc, plugin);
    registered |= GST_ELEMENT_REGISTER(pciesink, plugin);
    registered |= GST_ELEMENT_REGISTER(t2mi, plugin);
    return registered;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, z540board, "Elements of the Z540MQX stream board", plugin_init,
                  Z540_VERSION, "Proprietary", "z540mqx", "https://www.ydrane.com")
