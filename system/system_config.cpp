#include "system_config.h"

#include "boardpaths.h"
#include "fpga.h"
#include "network.h"
#include "tools.h"
#include "settings/mydata.h"

#include <QDebug>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fills an interface request for the port of `settings`; false when the
// name does not fit the kernel's name field.
bool prepareRequest(const MyData &settings, struct ifreq *request)
{
    std::memset(request, 0, sizeof(*request));
    const std::string name = portInterfaceName(settings.vlanOn, settings.vlanId);
    if (name.size() >= sizeof(request->ifr_name))
        return false;
    std::memcpy(request->ifr_name, name.c_str(), name.size());
    request->ifr_addr.sa_family = AF_INET;
    return true;
}

// Asks the kernel for one IPv4 address of the port.
std::string queryAddress(const MyData &settings, unsigned long requestCode)
{
    std::string result = "0.0.0.0";
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd == -1) {
        qDebug() << "PROBLEME FD";
        return result + "\n";
    }
    struct ifreq request;
    if (!prepareRequest(settings, &request) || ioctl(fd, requestCode, &request) != 0) {
        qDebug() << "PROBLEME IOCTL";
    } else {
        auto *address = reinterpret_cast<struct sockaddr_in *>(&request.ifr_addr);
        result = inet_ntoa(address->sin_addr);
    }
    close(fd);
    return result + "\n";
}

// Applying a staged boot update copies a kernel and its modules to the SD
// card: minutes, not hours.
constexpr int bootUpdateStepLimitMs = 5 * 60 * 1000;

bool directoryExists(const char *path)
{
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

bool pingEndsByItself(const std::vector<std::string> &arguments)
{
    for (const std::string &word : arguments)
        if (word.rfind("-c", 0) == 0 || word.rfind("-w", 0) == 0)
            return true;
    return false;
}

int pingTimeLimitMs(const std::vector<std::string> &arguments)
{
    return pingEndsByItself(arguments) ? pingOwnEndTimeLimitMs : pingTimeLimitMsWithoutEnd;
}

system_config::~system_config()
{
    if (m_linkSocket != -1)
        close(m_linkSocket);
}

void system_config::SetAlsaVolume()
{
    runTool("amixer", {"sset", "PCM", "80%"}, startupToolTimeLimitMs);
    runTool("amixer", {"sset", "Headphone", "92%"}, startupToolTimeLimitMs);
}

void system_config::SetupInterfaceIP(MyData *settings)
{
    Network network(*settings);
    network.SetStaticIP(settings->staticIp, settings->staticNetmask, settings->vlanOn, settings->vlanId);
}

void system_config::SetDHCPOn(MyData *settings)
{
    Network network(*settings);
    network.SetDHCP(settings->vlanOn, settings->vlanId);
}

void system_config::GetIpAddress(std::string *out)
{
    *out = queryAddress(m_settings, SIOCGIFADDR);
}

void system_config::GetIpNetmask(std::string *out)
{
    *out = queryAddress(m_settings, SIOCGIFNETMASK);
}

bool system_config::ethernetConneted()
{
    // The link is tested on every pass of the command loop: one socket
    // serves all the tests instead of a new one each time.
    if (m_linkSocket == -1) {
        m_linkSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_linkSocket == -1) {
            qDebug() << "Socket failed. Errno =" << errno;
            return false;
        }
    }
    struct ifreq request;
    bool named = prepareRequest(m_settings, &request);
    int result = named ? ioctl(m_linkSocket, SIOCGIFFLAGS, &request) : -1;
    int error = named ? errno : ENAMETOOLONG;
    if (result != 0) {
        qDebug() << "Ioctl failed. Errno =" << error;
        return false;
    }
    return linkUpAndRunning(static_cast<unsigned short>(request.ifr_flags));
}

bool linkUpAndRunning(unsigned int flags)
{
    return (flags & IFF_UP) && (flags & IFF_RUNNING);
}

void system_config::special_debug(char *bytes, int length)
{
    int fd = open(boardpaths::debugSerial, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1)
        return;
    if (length > 0) {
        ssize_t written = write(fd, bytes, static_cast<size_t>(length));
        (void)written;
    }
    close(fd);
}

std::string system_config::Ping(std::string commandLine)
{
    std::vector<std::string> words = splitWords(commandLine);
    if (!words.empty())
        words.erase(words.begin()); // "ping" or whatever the word was: the program is ping
    // Interrupted at its bound, ping prints its summary, which the reply carries.
    ToolOutput output = runTool("ping", words, pingTimeLimitMs(words), ToolEnd::Interrupt);
    return output.started ? output.standardOutput : std::string();
}

bool system_config::UpdateBootPartition()
{
    DIR *update = opendir(boardpaths::bootUpdateDir);
    if (!update)
        return false;
    closedir(update);
    std::string directory = boardpaths::bootUpdateDir;
    directory.pop_back(); // the trailing "/"
    // The staged update goes only once it is wholly on the card: a copy
    // that failed, was ended at its bound, or was cut by a power loss is
    // made again at the next start, from the files still staged.
    const ShellOutcome copied = runShell("cp -r " + directory + "/* " + boardpaths::root, bootUpdateStepLimitMs);
    if (!copied.ended && copied.exitStatus == 0) {
        const ShellOutcome synced = runShell("sync", bootUpdateStepLimitMs);
        if (!synced.ended && synced.exitStatus == 0) {
            runShell("rm -r " + directory, bootUpdateStepLimitMs);
            if (!directoryExists(boardpaths::bootUpdateDir)) {
                runShell("sync", bootUpdateStepLimitMs);
                runShell("reboot", toolTimeLimitMs);
                return true;
            }
        }
    }
    std::string what;
    if (copied.ended)
        what = "the copy was ended unfinished";
    else if (copied.exitStatus != 0)
        what = "the copy failed (exit status " + std::to_string(copied.exitStatus) + ")";
    else
        what = "the staged files could not be synced or removed";
    std::string line = "Boot update not applied: " + what + "; it stays staged for the next start\n";
    qDebug().noquote() << line.c_str();
    special_debug(line.data(), static_cast<int>(line.size()));
    return false;
}

bool system_config::programFpga()
{
    m_fpgaProgrammed = configureFpga(boardFpgaFiles(), spidevTransfer);
    return m_fpgaProgrammed;
}

void system_config::pcieRescan()
{
    runShell(std::string("echo 1 > ") + boardpaths::pciRemoveBridge, startupToolTimeLimitMs);
    runShell(std::string("echo 1 > ") + boardpaths::pciRemoveRoot, startupToolTimeLimitMs);
    runShell(std::string("echo 1 > ") + boardpaths::pciRescan, startupToolTimeLimitMs);
}

QString system_config::GetFpgaVersion()
{
    return bitfileVersion(boardpaths::fpgaBitfile, m_fpgaProgrammed);
}
