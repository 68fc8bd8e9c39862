// pciesink writes every byte of the stream to a Xillybus write device (a
// character device; a FIFO stands in for it off the board), in order and
// whole, even when the device takes the bytes in pieces. Writes wait in a
// GstPoll, so that a state change interrupts a device that stopped taking
// data.

#include "plugin/gstpciesink.h"

#include "system/boardpaths.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

GST_DEBUG_CATEGORY_STATIC(gst_pcie_sink_debug);
#define GST_CAT_DEFAULT gst_pcie_sink_debug

struct _GstPcieSink {
    GstBaseSink parent;
    gchar *device; // property "device"
    int fd;        // open while started, -1 otherwise
    GstPoll *poll;
    GstPollFD pollFd;
};

enum { PROP_0, PROP_DEVICE };

static GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                                   GST_STATIC_CAPS_ANY);

G_DEFINE_TYPE(GstPcieSink, gst_pcie_sink, GST_TYPE_BASE_SINK);
GST_ELEMENT_REGISTER_DEFINE(pciesink, "pciesink", GST_RANK_NONE, GST_TYPE_PCIE_SINK);

static void gst_pcie_sink_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    GstPcieSink *self = GST_PCIE_SINK(object);
    switch (id) {
    case PROP_DEVICE:
        GST_OBJECT_LOCK(self);
        g_free(self->device);
        self->device = g_value_dup_string(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void gst_pcie_sink_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    GstPcieSink *self = GST_PCIE_SINK(object);
    switch (id) {
    case PROP_DEVICE:
        GST_OBJECT_LOCK(self);
        g_value_set_string(value, self->device);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void gst_pcie_sink_finalize(GObject *object)
{
    GstPcieSink *self = GST_PCIE_SINK(object);
    g_free(self->device);
    gst_poll_free(self->poll);
    G_OBJECT_CLASS(gst_pcie_sink_parent_class)->finalize(object);
}

static gboolean gst_pcie_sink_start(GstBaseSink *base)
{
    GstPcieSink *self = GST_PCIE_SINK(base);
    GST_OBJECT_LOCK(self);
    gchar *device = g_strdup(self->device);
    GST_OBJECT_UNLOCK(self);
    // Non-blocking: a FIFO without a reader fails at once instead of
    // holding the state change.
    self->fd = open(device, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (self->fd == -1) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE, ("Could not open the PCIe stream device \"%s\".", device),
                          ("open: %s", g_strerror(errno)));
        g_free(device);
        return FALSE;
    }
    g_free(device);
    gst_poll_fd_init(&self->pollFd);
    self->pollFd.fd = self->fd;
    gst_poll_add_fd(self->poll, &self->pollFd);
    gst_poll_fd_ctl_write(self->poll, &self->pollFd, TRUE);
    gst_poll_set_flushing(self->poll, FALSE);
    return TRUE;
}

static gboolean gst_pcie_sink_stop(GstBaseSink *base)
{
    GstPcieSink *self = GST_PCIE_SINK(base);
    if (self->fd != -1) {
        gst_poll_remove_fd(self->poll, &self->pollFd);
        close(self->fd);
        self->fd = -1;
    }
    return TRUE;
}

static gboolean gst_pcie_sink_unlock(GstBaseSink *base)
{
    gst_poll_set_flushing(GST_PCIE_SINK(base)->poll, TRUE);
    return TRUE;
}

static gboolean gst_pcie_sink_unlock_stop(GstBaseSink *base)
{
    gst_poll_set_flushing(GST_PCIE_SINK(base)->poll, FALSE);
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
        ssize_t count = write(self->fd, map.data + written, map.size - written);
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
        if (gst_poll_wait(self->poll, GST_CLOCK_TIME_NONE) < 0 && errno == EBUSY) {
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
        g_param_spec_string("device", "Device", "Xillybus write device that takes the stream to the FPGA",
                            boardpaths::pcieWriteDevice,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                     GST_PARAM_MUTABLE_READY)));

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
    self->device = g_strdup(boardpaths::pcieWriteDevice);
    self->fd = -1;
    self->poll = gst_poll_new(TRUE);
    // The FPGA takes the stream as it comes: no clock sync.
    gst_base_sink_set_sync(GST_BASE_SINK(self), FALSE);
}
