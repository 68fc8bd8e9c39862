#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A sysfs GPIO class directory that answers like the kernel's: writing N
// to "export" makes gpioN/ with "direction" and "value", writing N to
// "unexport" takes it away. A watcher thread (inotify) answers each write
// a moment after it is closed, as the board does while udev sets up the
// files; what the pins were set to is kept for the test.
class GpioSysfs {
public:
    // Makes `classDir` with empty "export" and "unexport" files. A pin
    // exported starts with the value given here for it, empty otherwise.
    explicit GpioSysfs(std::string classDir, std::map<int, std::string> initialValues = {});
    ~GpioSysfs();
    GpioSysfs(const GpioSysfs &) = delete;
    GpioSysfs &operator=(const GpioSysfs &) = delete;

    const std::string &classDir() const { return m_classDir; }
    std::string valuePath(int pin) const;

    // "export N" and "unexport N", in the order they were answered.
    std::vector<std::string> events() const;

    // A pin's files as they were when it was last unexported: the writes to
    // its value file follow one another on one open file, so a pulse of
    // "1", "0", "1" reads "101". Empty when the pin was never unexported.
    struct PinFiles {
        std::string direction;
        std::string value;
    };
    PinFiles pinAtUnexport(int pin) const;

private:
    void watch();
    void answer(const std::string &controlFile);
    void record(const std::string &controlFile, int pin, const PinFiles *files);

    std::string m_classDir;
    std::map<int, std::string> m_initialValues;
    int m_inotify = -1;
    int m_stopEvent = -1;
    std::thread m_watcher;

    mutable std::mutex m_lock; // guards m_events and m_unexported
    std::vector<std::string> m_events;
    std::map<int, PinFiles> m_unexported;
};

// Reads a whole file; empty when it cannot be read.
std::string fileText(const std::string &path);
