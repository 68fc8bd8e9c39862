// pciesrc reads the FPGA's transport stream from a Xillybus read device
// (a character device; a FIFO stands in for it off the board). Buffers are
// at most "blocksize" bytes, as read; the stream ends when the writer
// closes its end. Reads wait in a GstPoll, so that a state change to
// READY or NULL interrupts them at once.

#include "plugin/gstpciesrc.h"

#include "plugin/pciedevice.h"
#include "system/boardpaths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

GST_DEBUG_CATEGORY_STATIC(gst_pcie_src_debug);
#define GST_CAT_DEFAULT gst_pcie_src_debug

struct _GstPcieSrc {
    GstPushSrc parent;
    PcieDevice device;
};

enum { PROP_0, PROP_DEVICE };

static GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/mpegts, systemstream=(boolean)true, packetsize=(int)188"));

G_DEFINE_TYPE(GstPcieSrc, gst_pcie_src, GST_TYPE_PUSH_SRC);
GST_ELEMENT_REGISTER_DEFINE(pciesrc, "pciesrc", GST_RANK_NONE, GST_TYPE_PCIE_SRC);

static void gst_pcie_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    if (id == PROP_DEVICE)
        pcie_device_set_path(GST_OBJECT(object), &GST_PCIE_SRC(object)->device, value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void gst_pcie_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    if (id == PROP_DEVICE)
        pcie_device_get_path(GST_OBJECT(object), &GST_PCIE_SRC(object)->device, value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void gst_pcie_src_finalize(GObject *object)
{
    pcie_device_finalize(&GST_PCIE_SRC(object)->device);
    G_OBJECT_CLASS(gst_pcie_src_parent_class)->finalize(object);
}

static gboolean gst_pcie_src_start(GstBaseSrc *base)
{
    return pcie_device_open(GST_ELEMENT(base), &GST_PCIE_SRC(base)->device, FALSE);
}

static gboolean gst_pcie_src_stop(GstBaseSrc *base)
{
    pcie_device_close(&GST_PCIE_SRC(base)->device);
    return TRUE;
}

static gboolean gst_pcie_src_unlock(GstBaseSrc *base)
{
    pcie_device_set_flushing(&GST_PCIE_SRC(base)->device, TRUE);
    return TRUE;
}

static gboolean gst_pcie_src_unlock_stop(GstBaseSrc *base)
{
    pcie_device_set_flushing(&GST_PCIE_SRC(base)->device, FALSE);
    return TRUE;
}

static gboolean gst_pcie_src_is_seekable(GstBaseSrc *)
{
    return FALSE;
}

static GstFlowReturn gst_pcie_src_create(GstPushSrc *push, GstBuffer **out)
{
    GstPcieSrc *self = GST_PCIE_SRC(push);
    const guint blocksize = gst_base_src_get_blocksize(GST_BASE_SRC(push));
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, blocksize, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);

    // Wait before every read: a FIFO that no writer has opened yet would
    // read as ended, while the wait holds until a writer brings data.
    ssize_t count;
    do {
        if (!pcie_device_wait(&self->device)) {
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
            return GST_FLOW_FLUSHING;
        }
        count = read(self->device.fd, map.data, blocksize);
    } while (count < 0 && (errno == EAGAIN || errno == EINTR));
    gst_buffer_unmap(buffer, &map);

    if (count == 0) {
        GST_DEBUG_OBJECT(self, "the writer closed the device: end of stream");
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    if (count < 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read the PCIe stream device."),
                          ("read: %s", g_strerror(errno)));
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    gst_buffer_resize(buffer, 0, count);
    *out = buffer;
    return GST_FLOW_OK;
}

static void gst_pcie_src_class_init(GstPcieSrcClass *klass)
{
    GObjectClass *objectClass = G_OBJECT_CLASS(klass);
    GstElementClass *elementClass = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass *baseClass = GST_BASE_SRC_CLASS(klass);

    objectClass->set_property = gst_pcie_src_set_property;
    objectClass->get_property = gst_pcie_src_get_property;
    objectClass->finalize = gst_pcie_src_finalize;

    g_object_class_install_property(
        objectClass, PROP_DEVICE,
        pcie_device_param("Xillybus read device the FPGA's transport stream comes from", boardpaths::pcieReadDevice));

    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
    gst_element_class_set_static_metadata(elementClass, "PCIe stream source", "Source/Video",
                                          "Reads the transport stream that the FPGA sends over PCIe",
                                          "Z540MQX <support@ydrane.com>");

    baseClass->start = gst_pcie_src_start;
    baseClass->stop = gst_pcie_src_stop;
    baseClass->unlock = gst_pcie_src_unlock;
    baseClass->unlock_stop = gst_pcie_src_unlock_stop;
    baseClass->is_seekable = gst_pcie_src_is_seekable;
    GST_PUSH_SRC_CLASS(klass)->create = gst_pcie_src_create;

    GST_DEBUG_CATEGORY_INIT(gst_pcie_src_debug, "pciesrc", 0, "PCIe stream source");
}

static void gst_pcie_src_init(GstPcieSrc *self)
{
    pcie_device_init(&self->device, boardpaths::pcieReadDevice);
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
}
