#pragma once
// What pciesrc and pciesink share: one Xillybus device (a FIFO off the
// board), opened without blocking and waited on through a GstPoll that a
// state change can interrupt.

#include <gst/gst.h>

struct PcieDevice {
    gchar *path;     // the "device" property
    int fd;          // open while the element runs, -1 otherwise
    GstPoll *poll;   // flushing while the element is being stopped
    GstPollFD pollFd;
};

void pcie_device_init(PcieDevice *device, const gchar *defaultPath);
void pcie_device_finalize(PcieDevice *device);

// "device" as a property of `object`, under the object's lock.
void pcie_device_set_path(GstObject *object, PcieDevice *device, const GValue *value);
void pcie_device_get_path(GstObject *object, PcieDevice *device, GValue *value);
GParamSpec *pcie_device_param(const gchar *blurb, const gchar *defaultPath);

// Opens the device for reading or writing; posts an element error on
// `element` and returns FALSE when it cannot.
gboolean pcie_device_open(GstElement *element, PcieDevice *device, gboolean forWriting);
void pcie_device_close(PcieDevice *device);
// Interrupts (TRUE) or allows again (FALSE) the waits.
void pcie_device_set_flushing(PcieDevice *device, gboolean flushing);
// Waits until the device can be read or written; FALSE when interrupted.
gboolean pcie_device_wait(PcieDevice *device);
