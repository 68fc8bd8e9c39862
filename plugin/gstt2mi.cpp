// The "t2mi" element: a thin wrapper over T2miDecapsulator.
//
// Threads: the decapsulator runs on the streaming thread in chain(); the
// properties are set and read from the application's thread. The lock
// guards the decapsulator, its settings and the copy of the last T2-MI
// packet that "frame" hands out. It is a std::mutex rather than a GMutex
// so that a ThreadSanitizer build sees it.

#include "plugin/gstt2mi.h"

#include "plugin/t2midecapsulator.h"
#include "plugin/tspacket.h"
#include "plugin/tspacketbuffer.h"

#include <cstdlib>
#include <mutex>
#include <vector>

GST_DEBUG_CATEGORY_STATIC(gst_t2mi_debug);
#define GST_CAT_DEFAULT gst_t2mi_debug

namespace {

const gint defaultPid = 4096;
const gint defaultPlpId = 0;

enum { PROP_0, PROP_PID, PROP_PLPID, PROP_FRAME };

// Collects what one push of the decapsulator gives, in a block that then
// becomes the memory of the outgoing buffer.
class BufferOutput : public T2miOutput {
public:
    explicit BufferOutput(GstT2mi *element) : m_pElement(element) {}
    void tsPacket(const uint8_t *packet) override { m_pPackets->append(packet); }
    void event(T2miEvent event) override;

    TsPacketBuffer *m_pPackets = nullptr;

private:
    GstT2mi *m_pElement;
};

} // namespace

struct _GstT2mi {
    GstElement parent;

    GstPad *sinkpad;
    GstPad *srcpad;

    std::mutex *lock;
    gint pid;
    gint plpid;
    BufferOutput *output;
    T2miDecapsulator *decapsulator;
    std::vector<uint8_t> *frame;  // copy of the last complete, CRC-valid T2-MI packet
    guint64 frame_generation;     // the decapsulator's packet count when frame was last brought up to date
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/mpegts, systemstream = (boolean) true, packetsize = (int) 188"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/mpegts, packetsize = (int) 188, systemstream = (boolean) true"));

G_DEFINE_TYPE(GstT2mi, gst_t2mi, GST_TYPE_ELEMENT);
GST_ELEMENT_REGISTER_DEFINE(t2mi, "t2mi", GST_RANK_NONE, GST_TYPE_T2MI);

void BufferOutput::event(T2miEvent event)
{
    GST_DEBUG_OBJECT(m_pElement, "%s", t2miEventName(event));
}

static void gst_t2mi_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_t2mi_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static void gst_t2mi_finalize(GObject *object);
static GstFlowReturn gst_t2mi_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer);
static gboolean gst_t2mi_sink_event(GstPad *pad, GstObject *parent, GstEvent *event);
static GstStateChangeReturn gst_t2mi_change_state(GstElement *element, GstStateChange transition);

static void gst_t2mi_class_init(GstT2miClass *klass)
{
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = gst_t2mi_set_property;
    gobject_class->get_property = gst_t2mi_get_property;
    gobject_class->finalize = gst_t2mi_finalize;

    g_object_class_install_property(
        gobject_class, PROP_PID,
        g_param_spec_int("pid", "PID", "PID of the transport-stream packets that carry the T2-MI packets", 0,
                         TsPacket::nullPid - 1, defaultPid,
                         GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(
        gobject_class, PROP_PLPID,
        g_param_spec_int("plpid", "PLP id", "PLP whose transport stream is extracted", 0, 255, defaultPlpId,
                         GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_object_class_install_property(
        gobject_class, PROP_FRAME,
        g_param_spec_value_array(
            "frame", "Frame",
            "Copy of the last complete T2-MI packet with a valid CRC, header to CRC, one unsigned char per value "
            "(empty before the first); readable from any thread while the element runs",
            g_param_spec_uchar("byte", "Byte", "One byte of the T2-MI packet", 0, 255, 0,
                               GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)),
            GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    G_GNUC_END_IGNORE_DEPRECATIONS

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(
        element_class, "T2-MI decapsulator", "Codec/Demuxer",
        "Extracts the transport stream of one PLP from the DVB-T2 modulator-interface (T2-MI) packets carried "
        "on one PID; keeps a copy of the last T2-MI packet, guarded by a lock, for the \"frame\" property",
        "Ydrane");
    element_class->change_state = gst_t2mi_change_state;

    GST_DEBUG_CATEGORY_INIT(gst_t2mi_debug, "t2mi", 0, "T2-MI decapsulator");
}

static void gst_t2mi_init(GstT2mi *self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_t2mi_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_t2mi_sink_event));
    // Caps that leave a field out (plain "video/mpegts") are accepted too.
    GST_PAD_SET_ACCEPT_INTERSECT(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_use_fixed_caps(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    self->lock = new std::mutex;
    self->pid = defaultPid;
    self->plpid = defaultPlpId;
    self->output = new BufferOutput(self);
    self->decapsulator = new T2miDecapsulator(*self->output, uint16_t(defaultPid), uint8_t(defaultPlpId));
    self->frame = new std::vector<uint8_t>;
    self->frame_generation = 0;
}

static void gst_t2mi_finalize(GObject *object)
{
    GstT2mi *self = GST_T2MI(object);
    delete self->decapsulator;
    delete self->output;
    delete self->frame;
    delete self->lock;
    G_OBJECT_CLASS(gst_t2mi_parent_class)->finalize(object);
}

// With the lock held: brings the copy of the last T2-MI packet up to date.
// The decapsulator keeps that packet until a newer one is valid, so the
// copy is taken when it is asked for (or the decapsulator is about to
// forget it), not for every packet that passes.
static void gst_t2mi_take_frame(GstT2mi *self)
{
    if (self->decapsulator->validT2miPackets() == self->frame_generation)
        return;
    const uint8_t *last = self->decapsulator->lastT2miPacket();
    self->frame->assign(last, last + self->decapsulator->lastT2miPacketSize());
    self->frame_generation = self->decapsulator->validT2miPackets();
}

// With the lock held: forget the stream, keep the settings and the frame.
static void gst_t2mi_restart(GstT2mi *self)
{
    gst_t2mi_take_frame(self);
    self->decapsulator->reset(uint16_t(self->pid), uint8_t(self->plpid));
    self->frame_generation = self->decapsulator->validT2miPackets();
}

static void gst_t2mi_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
    GstT2mi *self = GST_T2MI(object);
    switch (prop_id) {
    case PROP_PID:
        self->lock->lock();
        self->pid = g_value_get_int(value);
        gst_t2mi_restart(self);
        self->lock->unlock();
        break;
    case PROP_PLPID:
        self->lock->lock();
        self->plpid = g_value_get_int(value);
        gst_t2mi_restart(self);
        self->lock->unlock();
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static GValueArray *gst_t2mi_frame_as_array(const std::vector<uint8_t> &bytes)
{
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GValueArray *array = g_value_array_new(guint(bytes.size()));
    GValue byte = G_VALUE_INIT;
    g_value_init(&byte, G_TYPE_UCHAR);
    for (uint8_t b : bytes) {
        g_value_set_uchar(&byte, b);
        g_value_array_append(array, &byte);
    }
    g_value_unset(&byte);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return array;
}

static void gst_t2mi_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
    GstT2mi *self = GST_T2MI(object);
    switch (prop_id) {
    case PROP_PID:
        self->lock->lock();
        g_value_set_int(value, self->pid);
        self->lock->unlock();
        break;
    case PROP_PLPID:
        self->lock->lock();
        g_value_set_int(value, self->plpid);
        self->lock->unlock();
        break;
    case PROP_FRAME: {
        self->lock->lock();
        gst_t2mi_take_frame(self);
        std::vector<uint8_t> frame = *self->frame;
        self->lock->unlock();
        g_value_take_boxed(value, gst_t2mi_frame_as_array(frame));
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static GstFlowReturn gst_t2mi_chain(GstPad *, GstObject *parent, GstBuffer *buffer)
{
    GstT2mi *self = GST_T2MI(parent);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read the incoming transport stream"),
                          ("gst_buffer_map failed on a buffer of %" G_GSIZE_FORMAT " bytes", gst_buffer_get_size(buffer)));
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }

    // Room for what the input can give without null-packet reinsertion.
    TsPacketBuffer packets(map.size / (TsPacket::size - 1) * TsPacket::size + 2 * TsPacket::size);
    self->lock->lock();
    self->output->m_pPackets = &packets;
    self->decapsulator->push(map.data, map.size);
    self->output->m_pPackets = nullptr;
    self->lock->unlock();
    gst_buffer_unmap(buffer, &map);

    if (packets.size() == 0) {
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    size_t capacity = packets.capacity(), size = packets.size();
    uint8_t *bytes = packets.release();
    GstBuffer *out = gst_buffer_new_wrapped_full(GstMemoryFlags(0), bytes, capacity, 0, size, bytes, std::free);
    GST_BUFFER_PTS(out) = GST_BUFFER_PTS(buffer);
    GST_BUFFER_DTS(out) = GST_BUFFER_DTS(buffer);
    if (GST_BUFFER_IS_DISCONT(buffer))
        GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DISCONT);
    gst_buffer_unref(buffer);
    return gst_pad_push(self->srcpad, out);
}

static gboolean gst_t2mi_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
    GstT2mi *self = GST_T2MI(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_STREAM_START: {
        // Our caps follow the stream start at once: upstream may have no
        // caps at all (filesrc), and caps must come before the segment.
        gboolean forwarded = gst_pad_push_event(self->srcpad, event);
        GstCaps *caps = gst_static_pad_template_get_caps(&src_template);
        gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        return forwarded;
    }
    case GST_EVENT_CAPS:
        // The output caps do not depend on the input's.
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_FLUSH_STOP:
        self->lock->lock();
        gst_t2mi_restart(self);
        self->lock->unlock();
        return gst_pad_event_default(pad, parent, event);
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

static GstStateChangeReturn gst_t2mi_change_state(GstElement *element, GstStateChange transition)
{
    GstT2mi *self = GST_T2MI(element);
    GstStateChangeReturn result = GST_ELEMENT_CLASS(gst_t2mi_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        self->lock->lock();
        gst_t2mi_restart(self);
        self->lock->unlock();
    }
    return result;
}
