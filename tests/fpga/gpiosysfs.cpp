#include "gpiosysfs.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace

GpioSysfs::GpioSysfs(std::string classDir, std::map<int, std::string> initialValues)
    : m_classDir(std::move(classDir)), m_initialValues(std::move(initialValues))
{
    fs::create_directories(m_classDir);
    writeText(m_classDir + "/export", "");
    writeText(m_classDir + "/unexport", "");
    m_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_inotify == -1 || m_stopEvent == -1 || inotify_add_watch(m_inotify, m_classDir.c_str(), IN_CLOSE_WRITE) == -1)
        throw std::runtime_error("cannot watch the GPIO directory " + m_classDir);
    // Watching before the thread starts: no write can be missed.
    m_watcher = std::thread([this] { watch(); });
}

GpioSysfs::~GpioSysfs()
{
    uint64_t one = 1;
    ssize_t written = write(m_stopEvent, &one, sizeof(one));
    (void)written;
    if (m_watcher.joinable())
        m_watcher.join();
    close(m_inotify);
    close(m_stopEvent);
}

std::string GpioSysfs::valuePath(int pin) const
{
    return m_classDir + "/gpio" + std::to_string(pin) + "/value";
}

std::vector<std::string> GpioSysfs::events() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_events;
}

GpioSysfs::PinFiles GpioSysfs::pinAtUnexport(int pin) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = m_unexported.find(pin);
    return found == m_unexported.end() ? PinFiles{} : found->second;
}

void GpioSysfs::watch()
{
    struct pollfd waiting[2] = {{m_inotify, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        if (poll(waiting, 2, -1) < 0 && errno != EINTR)
            return;
        if (waiting[1].revents & POLLIN)
            return;
        if (!(waiting[0].revents & POLLIN))
            continue;
        ssize_t length = read(m_inotify, buffer, sizeof(buffer));
        for (ssize_t at = 0; at < length;) {
            auto *event = reinterpret_cast<struct inotify_event *>(buffer + at);
            if (event->len > 0)
                answer(event->name);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
}

void GpioSysfs::answer(const std::string &controlFile)
{
    if (controlFile != "export" && controlFile != "unexport")
        return;
    const std::string controlPath = m_classDir + "/" + controlFile;
    const std::string written = fileText(controlPath);
    // Emptied before the pin changes: the daemon writes the next number
    // only once it has seen the change, so it always finds the file empty.
    if (truncate(controlPath.c_str(), 0) != 0 || written.empty())
        return;
    char *end = nullptr;
    const long pin = std::strtol(written.c_str(), &end, 10);
    if (end == written.c_str() || pin < 0)
        return;
    const std::string pinDir = m_classDir + "/gpio" + std::to_string(pin);

    // Recorded before the change shows: whoever waits for the change then
    // finds the record.
    if (controlFile == "export") {
        if (fs::exists(pinDir))
            return; // the kernel refuses a second export
        fs::create_directory(pinDir);
        writeText(pinDir + "/direction", "in");
        auto initial = m_initialValues.find(static_cast<int>(pin));
        writeText(pinDir + "/.value", initial == m_initialValues.end() ? "" : initial->second);
        record(controlFile, static_cast<int>(pin), nullptr);
        // The value file appears whole: the daemon waits for it.
        fs::rename(pinDir + "/.value", pinDir + "/value");
    } else {
        if (!fs::exists(pinDir))
            return;
        PinFiles files{fileText(pinDir + "/direction"), fileText(pinDir + "/value")};
        record(controlFile, static_cast<int>(pin), &files);
        fs::remove_all(pinDir);
    }
}

void GpioSysfs::record(const std::string &controlFile, int pin, const PinFiles *files)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_events.push_back(controlFile + " " + std::to_string(pin));
    if (files)
        m_unexported[pin] = *files;
}
