// pciesink writes every byte of the stream to a Xillybus write device (a
// character device; a FIFO stands in for it off the board), in order and
// whole, even when the device takes the bytes in pieces. Writes wait in a
// GstPoll, so that a state change interrupts a device that stopped taking
// data.

#include "plugin/gstpciesink.h"

#include "plugin/pciedevice.h"
#include "system/boardpaths.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

GST_DEBUG_CATEGORY_STATIC(gst_pcie_sink_debug);
#define GST_CAT_DEFAULT gst_pcie_sink_debug

struct _GstPcieSink {
    GstBaseSink parent;
    PcieDevice device;
};

enum { PROP_0, PROP_DEVICE };

static GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                                   GST_STATIC_CAPS_ANY);

G_DEFINE_TYPE(GstPcieSink, gst_pcie_sink, GST_TYPE_BASE_SINK);
GST_ELEMENT_REGISTER_DEFINE(pciesink, "pciesink", GST_RANK_NONE, GST_TYPE_PCIE_SINK);

static void gst_pcie_sink_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    if (id == PROP_DEVICE)
        pcie_device_set_path(GST_OBJECT(object), &GST_PCIE_SINK(object)->device, value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void gst_pcie_sink_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    if (id == PROP_DEVICE)
        pcie_device_get_path(GST_OBJECT(object), &GST_PCIE_SINK(object)->device, value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void gst_pcie_sink_finalize(GObject *object)
{
    pcie_device_finalize(&GST_PCIE_SINK(object)->device);
    G_OBJECT_CLASS(gst_pcie_sink_parent_class)->finalize(object);
}

static gboolean gst_pcie_sink_start(GstBaseSink *base)
{
    return pcie_device_open(GST_ELEMENT(base), &GST_PCIE_SINK(base)->device, TRUE);
}

static gboolean gst_pcie_sink_stop(GstBaseSink *base)
{
    pcie_device_close(&GST_PCIE_SINK(base)->device);
    return TRUE;
}

static gboolean gst_pcie_sink_unlock(GstBaseSink *base)
{
    pcie_device_set_flushing(&GST_PCIE_SINK(base)->device, TRUE);
    return TRUE;
}

static gboolean gst_pcie_sink_unlock_stop(GstBaseSink *base)
{
    pcie_device_set_flushing(&GST_PCIE_SINK(base)->device, FALSE);
    return TRUE;
}

static GstFlowReturn gst_pcie_sink_render(GstBaseSink *base, GstBuffer *buffer)
{
    GstPcieSink *self = GST_PCIE_SINK(base);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_FLOW_ERROR;
    GstFlowReturn result = GST_FLOW_OK;
    gsize written = 0;
    while (written < map.size) {
        ssize_t count = write(self->device.fd, map.data + written, map.size - written);
        if (count > 0) {
            written += static_cast<gsize>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EINTR) {
            GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("Could not write to the PCIe stream device."),
                              ("write: %s", g_strerror(errno)));
            result = GST_FLOW_ERROR;
            break;
        }
        if (!pcie_device_wait(&self->device)) {
            result = GST_FLOW_FLUSHING;
            break;
        }
    }
    gst_buffer_unmap(buffer, &map);
    return result;
}

static void gst_pcie_sink_class_init(GstPcieSinkClass *klass)
{
    GObjectClass *objectClass = G_OBJECT_CLASS(klass);
    GstElementClass *elementClass = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass *baseClass = GST_BASE_SINK_CLASS(klass);

    objectClass->set_property = gst_pcie_sink_set_property;
    objectClass->get_property = gst_pcie_sink_get_property;
    objectClass->finalize = gst_pcie_sink_finalize;

    g_object_class_install_property(
        objectClass, PROP_DEVICE,
        pcie_device_param("Xillybus write device that takes the stream to the FPGA", boardpaths::pcieWriteDevice));

    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_set_static_metadata(elementClass, "PCIe stream sink", "Sink/Video",
                                          "Hands a transport stream to the FPGA over PCIe",
                                          "Z540MQX <support@ydrane.com>");

    baseClass->start = gst_pcie_sink_start;
    baseClass->stop = gst_pcie_sink_stop;
    baseClass->unlock = gst_pcie_sink_unlock;
    baseClass->unlock_stop = gst_pcie_sink_unlock_stop;
    baseClass->render = gst_pcie_sink_render;

    GST_DEBUG_CATEGORY_INIT(gst_pcie_sink_debug, "pciesink", 0, "PCIe stream sink");
}

static void gst_pcie_sink_init(GstPcieSink *self)
{
    pcie_device_init(&self->device, boardpaths::pcieWriteDevice);
    // The FPGA takes the stream as it comes: no clock sync.
    gst_base_sink_set_sync(GST_BASE_SINK(self), FALSE);
}
