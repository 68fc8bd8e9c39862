#pragma once

// Every fixed path of the board, in one place. Each is the board root
// followed by the path the board uses. The root is fixed at build time
// (CMake cache variable BOARD_ROOT): empty on the board itself, a scratch
// directory for the virtual board of the tests and the simulation.

#ifndef Z540_BOARD_ROOT
#define Z540_BOARD_ROOT ""
#endif

#define BOARD_PATH(p) Z540_BOARD_ROOT p

namespace boardpaths {

// The root itself, standing for "/" in shell commands that name it.
constexpr const char *root = Z540_BOARD_ROOT "/";

// Held by the daemon that runs the board (one per board)
constexpr const char *boardLock = BOARD_PATH("/run/z540mqx.lock");

// Serial lines
constexpr const char *commandSerial = BOARD_PATH("/dev/ttymxc1");
constexpr const char *debugSerial = BOARD_PATH("/dev/ttymxc0");

// FPGA configuration
constexpr const char *spiDevice = BOARD_PATH("/dev/spidev0.0");
// The GPIO class directory: "export", "unexport" and "gpio<N>/direction",
// "gpio<N>/value" under it.
constexpr const char *gpioClass = BOARD_PATH("/sys/class/gpio");
constexpr const char *pciRemoveBridge = BOARD_PATH("/sys/bus/pci/devices/0000:01:00.0/remove");
constexpr const char *pciRemoveRoot = BOARD_PATH("/sys/bus/pci/devices/0000:00:00.0/remove");
constexpr const char *pciRescan = BOARD_PATH("/sys/bus/pci/rescan");
constexpr const char *fpgaBitfile = BOARD_PATH("/home/ydrane/Z540MQX/Z540MQX.bit");
constexpr const char *bootUpdateDir = BOARD_PATH("/home/ydrane/Z540MQX/kernel/");

// Recording and the FPGA's stream devices
constexpr const char *recordFile = BOARD_PATH("/run/media/mmcblk1p1/record.ts");
constexpr const char *exportDevice = BOARD_PATH("/dev/xillybus_write_8");
constexpr const char *pcieReadDevice = BOARD_PATH("/dev/xillybus_read_32");
constexpr const char *pcieWriteDevice = BOARD_PATH("/dev/xillybus_write_32");

// Software update
#define Z540_UPDATE_DIR "/tmp"
#define Z540_UPDATE_NAME "Z540MQX.deb"
constexpr const char *updatePackageDir = BOARD_PATH(Z540_UPDATE_DIR);
constexpr const char *updatePackageName = Z540_UPDATE_NAME;
constexpr const char *updatePackage = BOARD_PATH(Z540_UPDATE_DIR "/" Z540_UPDATE_NAME);
constexpr const char *dpkgStatus = BOARD_PATH("/var/lib/dpkg/status");
// The package of an installation under way, kept on the card (synced)
// until dpkg has ended: a start after a power cut installs it again.
#define Z540_KEPT_UPDATE_DIR "/var/lib/z540mqx"
constexpr const char *keptPackageDir = BOARD_PATH(Z540_KEPT_UPDATE_DIR);
constexpr const char *keptPackage = BOARD_PATH(Z540_KEPT_UPDATE_DIR "/" Z540_UPDATE_NAME);

// DAB radio application
constexpr const char *dabProgram = BOARD_PATH("/home/ydrane/qt-dab/qt-dab");
constexpr const char *dabSocket = BOARD_PATH("/usr/mysocket");

} // namespace boardpaths
