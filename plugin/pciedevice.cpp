#include "plugin/pciedevice.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void pcie_device_init(PcieDevice *device, const gchar *defaultPath)
{
    device->path = g_strdup(defaultPath);
    device->fd = -1;
    device->poll = gst_poll_new(TRUE);
    gst_poll_fd_init(&device->pollFd);
}

void pcie_device_finalize(PcieDevice *device)
{
    g_free(device->path);
    gst_poll_free(device->poll);
}

void pcie_device_set_path(GstObject *object, PcieDevice *device, const GValue *value)
{
    GST_OBJECT_LOCK(object);
    g_free(device->path);
    device->path = g_value_dup_string(value);
    GST_OBJECT_UNLOCK(object);
}

void pcie_device_get_path(GstObject *object, PcieDevice *device, GValue *value)
{
    GST_OBJECT_LOCK(object);
    g_value_set_string(value, device->path);
    GST_OBJECT_UNLOCK(object);
}

GParamSpec *pcie_device_param(const gchar *blurb, const gchar *defaultPath)
{
    return g_param_spec_string(
        "device", "Device", blurb, defaultPath,
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
}

gboolean pcie_device_open(GstElement *element, PcieDevice *device, gboolean forWriting)
{
    GST_OBJECT_LOCK(element);
    gchar *path = g_strdup(device->path);
    GST_OBJECT_UNLOCK(element);
    // Non-blocking: a FIFO without its other end yet neither holds the
    // state change nor, for writing, waits for a reader that never comes.
    device->fd = open(path, (forWriting ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (device->fd == -1) {
        if (forWriting)
            GST_ELEMENT_ERROR(element, RESOURCE, OPEN_WRITE, ("Could not open the PCIe stream device \"%s\".", path),
                              ("open: %s", g_strerror(errno)));
        else
            GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ, ("Could not open the PCIe stream device \"%s\".", path),
                              ("open: %s", g_strerror(errno)));
        g_free(path);
        return FALSE;
    }
    g_free(path);
    gst_poll_fd_init(&device->pollFd);
    device->pollFd.fd = device->fd;
    gst_poll_add_fd(device->poll, &device->pollFd);
    if (forWriting)
        gst_poll_fd_ctl_write(device->poll, &device->pollFd, TRUE);
    else
        gst_poll_fd_ctl_read(device->poll, &device->pollFd, TRUE);
    gst_poll_set_flushing(device->poll, FALSE);
    return TRUE;
}

void pcie_device_close(PcieDevice *device)
{
    if (device->fd == -1)
        return;
    gst_poll_remove_fd(device->poll, &device->pollFd);
    close(device->fd);
    device->fd = -1;
}

void pcie_device_set_flushing(PcieDevice *device, gboolean flushing)
{
    gst_poll_set_flushing(device->poll, flushing);
}

gboolean pcie_device_wait(PcieDevice *device)
{
    return !(gst_poll_wait(device->poll, GST_CLOCK_TIME_NONE) < 0 && errno == EBUSY);
}
