// The simulated board's sound card: an ALSA playback device that takes
// the frames it is given at their own rate, as a real card does, and
// plays them to nowhere. ALSA's null device takes them as fast as they
// come, so that a pipeline clocked by its sound sink races through a
// file; this one keeps time, and a recording plays at its own pace.
//
// Loaded by alsa-lib as the PCM type "z540clock" (see simboard.cpp).

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

struct ClockedPcm {
    snd_pcm_ioplug_t io{};
    int timer = -1; // ticks once a period while the device is open
    timespec startedAt{};
    snd_pcm_uframes_t playedAtStart = 0; // frames played before startedAt
};

long long nanosecondsSince(const timespec &then)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - then.tv_sec) * 1000000000LL + (now.tv_nsec - then.tv_nsec);
}

void restartClock(ClockedPcm *pcm, snd_pcm_uframes_t played)
{
    clock_gettime(CLOCK_MONOTONIC, &pcm->startedAt);
    pcm->playedAtStart = played;
}

// The frames played since the start: those the time allows, never more
// than were written. Where the writer fell behind the clock (an underrun),
// time starts again from what was written.
snd_pcm_uframes_t played(ClockedPcm *pcm)
{
    const snd_pcm_ioplug_t *io = &pcm->io;
    const snd_pcm_uframes_t byTime =
        pcm->playedAtStart + snd_pcm_uframes_t(nanosecondsSince(pcm->startedAt) * io->rate / 1000000000LL);
    if (byTime <= io->appl_ptr)
        return byTime;
    restartClock(pcm, io->appl_ptr);
    return io->appl_ptr;
}

int start(snd_pcm_ioplug_t *io)
{
    auto *pcm = static_cast<ClockedPcm *>(io->private_data);
    restartClock(pcm, io->hw_ptr);
    return 0;
}

int stop(snd_pcm_ioplug_t *) { return 0; }

// The position up to ALSA's boundary, not within the buffer: a whole
// buffer played between two calls (a writer held up that long) is told
// apart from none.
snd_pcm_sframes_t pointer(snd_pcm_ioplug_t *io)
{
    auto *pcm = static_cast<ClockedPcm *>(io->private_data);
    if (io->state != SND_PCM_STATE_RUNNING)
        return snd_pcm_sframes_t(io->hw_ptr);
    return snd_pcm_sframes_t(played(pcm));
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t *, const snd_pcm_channel_area_t *, snd_pcm_uframes_t,
                           snd_pcm_uframes_t size)
{
    return snd_pcm_sframes_t(size); // played to nowhere
}

int hwParams(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *)
{
    auto *pcm = static_cast<ClockedPcm *>(io->private_data);
    const long long periodNs = (long long)io->period_size * 1000000000LL / io->rate;
    itimerspec every{};
    every.it_interval.tv_sec = time_t(periodNs / 1000000000LL);
    every.it_interval.tv_nsec = long(periodNs % 1000000000LL);
    every.it_value = every.it_interval;
    return timerfd_settime(pcm->timer, 0, &every, nullptr) == 0 ? 0 : -errno;
}

// A tick of the timer: room may have been made.
int pollRevents(snd_pcm_ioplug_t *io, struct pollfd *fds, unsigned int count, unsigned short *revents)
{
    auto *pcm = static_cast<ClockedPcm *>(io->private_data);
    *revents = 0;
    if (count != 1 || !(fds[0].revents & POLLIN))
        return 0;
    uint64_t ticks = 0;
    if (read(pcm->timer, &ticks, sizeof ticks) < 0 && errno != EAGAIN)
        return -errno;
    *revents = POLLOUT;
    return 0;
}

int closePcm(snd_pcm_ioplug_t *io)
{
    auto *pcm = static_cast<ClockedPcm *>(io->private_data);
    close(pcm->timer);
    delete pcm;
    return 0;
}

const snd_pcm_ioplug_callback_t callbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = start;
    c.stop = stop;
    c.pointer = pointer;
    c.transfer = transfer;
    c.close = closePcm;
    c.hw_params = hwParams;
    c.poll_revents = pollRevents;
    return c;
}();

int setConstraints(snd_pcm_ioplug_t *io)
{
    static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE,
                                           SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_U8};
    int error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses);
    if (error >= 0)
        error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, sizeof formats / sizeof *formats, formats);
    if (error >= 0)
        error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8);
    if (error >= 0)
        error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000);
    if (error >= 0)
        error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256, 1 << 20);
    if (error >= 0)
        error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    return error;
}

} // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(z540clock)
{
    (void)root;
    (void)conf;
    if (stream != SND_PCM_STREAM_PLAYBACK)
        return -EINVAL;
    auto *pcm = new ClockedPcm;
    pcm->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (pcm->timer == -1) {
        delete pcm;
        return -errno;
    }
    pcm->io.version = SND_PCM_IOPLUG_VERSION;
    pcm->io.name = "the simulated board's sound card";
    pcm->io.callback = &callbacks;
    pcm->io.private_data = pcm;
    pcm->io.poll_fd = pcm->timer;
    pcm->io.poll_events = POLLIN;
    pcm->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    int error = snd_pcm_ioplug_create(&pcm->io, name, stream, mode);
    if (error < 0) {
        close(pcm->timer);
        delete pcm;
        return error;
    }
    error = setConstraints(&pcm->io);
    if (error < 0) {
        snd_pcm_ioplug_delete(&pcm->io);
        return error;
    }
    *pcmp = pcm->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(z540clock);
}
