#include "client/controller.h"

#include "client/commandwords.h"
#include "client/replyend.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace z540ctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t largestPackage = 32 * 1024 * 1024;
constexpr size_t transferPiece = 256;
constexpr int commandWriteMs = 2000;
constexpr int malformedQuietMs = 250;
constexpr unsigned largestEbsNumber = 0xff;
constexpr int largestPort = 65535;
constexpr const char *waitingUpdateReply = "waiting update\n";
constexpr const char *updateOkReply = "update ok\n";
constexpr const char *vlanPart = "vlan_id=";
constexpr const char *ethtoolPart = "ethtool";
constexpr const char *dhcpWord = "dhcp";
constexpr const char *runningReply = "running";
constexpr const char *stoppedReply = "stopped";

int msLeft(Clock::time_point deadline)
{
    return int(std::max<long long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

bool has(const std::string &text, const char *bytes) { return text.find_first_of(bytes) != std::string::npos; }
bool hasZero(const std::string &text) { return text.find('\0') != std::string::npos; }

ReplyForm form(ReplyShape shape, bool fenced, size_t size = 0)
{
    ReplyForm f;
    f.shape = shape;
    f.fenced = fenced;
    f.size = size;
    return f;
}

std::string twoHexDigits(unsigned number)
{
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", number);
    return digits;
}

} // namespace

const char *errorText(Error error)
{
    switch (error) {
    case Error::none: return "done";
    case Error::lineFailed: return "the line did not take the command";
    case Error::noReply: return "no reply within the bound";
    case Error::incomplete: return "the reply had not ended within the bound";
    case Error::malformed: return "not the reply of this command";
    case Error::nothing: return "the daemon answered nothing in its present state";
    case Error::notConnected: return "the board's port is not connected";
    case Error::crcError: return "CRC error";
    case Error::refused: return "not sent: the daemon would misread the argument";
    }
    return "";
}

const char *updateOutcomeText(UpdateOutcome outcome)
{
    switch (outcome) {
    case UpdateOutcome::installed: return "installed (\"update ok\")";
    case UpdateOutcome::notInstalled: return "not installed: CRC refused, no Debian package, or dpkg failed";
    case UpdateOutcome::sizeRefused: return "not sent: larger than 32 MiB";
    case UpdateOutcome::lineFailed: return "the line failed";
    case UpdateOutcome::noWaiting: return "no \"waiting update\"";
    case UpdateOutcome::timedOut: return "no answer within the bound of the installation";
    case UpdateOutcome::malformed: return "bytes that are not the update's";
    }
    return "";
}

std::string Controller::takeUnasked()
{
    if (m_line.isOpen())
        m_unasked += m_line.readAvailable();
    std::string unasked;
    unasked.swap(m_unasked);
    return unasked;
}

Result<Done> Controller::exchange(const std::string &command, const ReplyForm &replyForm, int timeoutMs)
{
    Result<Done> result;
    if (!m_line.isOpen()) {
        result.error = Error::lineFailed;
        return result;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    m_unasked += m_line.readAvailable();
    const std::string window = replyForm.fenced ? windowOf({command, fenceCommand}) : windowOf({command});
    if (!m_line.write(window, std::min(commandWriteMs, timeoutMs))) {
        result.error = Error::lineFailed;
        return result;
    }
    bool completed = false;
    const int left = msLeft(deadline);
    std::string received = m_line.readUntil(
        [&](const std::string &bytes) { return frameReply(replyForm, bytes).framing != Framing::incomplete; }, left,
        left, left, &completed);
    const Framed framed = frameReply(replyForm, received);
    if (framed.framing == Framing::complete) {
        result.bytes = received.substr(0, framed.replySize);
        if (result.bytes == notConnectedReply && replyForm.mayBeNotConnected)
            result.error = Error::notConnected;
        return result;
    }
    if (framed.framing == Framing::malformed) {
        // The rest of what came, so that it does not pass for the next reply.
        const int quiet = std::min(malformedQuietMs, msLeft(deadline));
        received += m_line.read(quiet, quiet, msLeft(deadline) + quiet);
        result.error = Error::malformed;
    } else
        result.error = received.empty() ? Error::noReply : Error::incomplete;
    result.bytes = received;
    return result;
}

Status Controller::silent(const std::string &command, int timeoutMs)
{
    return exchange(command, form(ReplyShape::none, true), timeoutMs);
}

Result<InterfaceStatus> Controller::interfaceStatus(int timeoutMs)
{
    ReplyForm f = form(ReplyShape::line, false);
    f.mayBeNotConnected = true;
    Result<InterfaceStatus> result = carry<InterfaceStatus>(exchange(words::interfaceStatus, f, timeoutMs));
    if (result.ok() && !parseInterfaceStatus(result.bytes, &result.value))
        result.error = Error::malformed;
    return result;
}

Status Controller::setInterface(const InterfaceSetting &setting, int timeoutMs)
{
    // The daemon looks for "dhcp", "vlan_id=" and "ethtool" anywhere in the
    // argument, each part up to a ";".
    const std::string parts[] = {setting.address, setting.netmask, setting.ethtool};
    for (const std::string &part : parts)
        if (hasZero(part) || has(part, ";\n\r") || part.find(dhcpWord) != std::string::npos ||
            part.find(vlanPart) != std::string::npos || part.find(ethtoolPart) != std::string::npos)
            return {Error::refused, {}, {}};
    if (!setting.dhcp && (setting.address.empty() || setting.netmask.empty() || has(setting.address, " ") ||
                          has(setting.netmask, " ")))
        return {Error::refused, {}, {}};
    std::string argument = setting.dhcp ? dhcpWord : setting.address + " " + setting.netmask;
    if (setting.vlanId >= 0)
        argument += ";" + std::string(vlanPart) + std::to_string(setting.vlanId);
    if (!setting.ethtool.empty())
        argument += ";" + std::string(ethtoolPart) + " " + setting.ethtool;
    if (setting.vlanId >= 0 || !setting.ethtool.empty())
        argument += ";";
    return silent(words::setInterface + argument, timeoutMs);
}

Result<Server> Controller::server(int timeoutMs)
{
    Result<Server> result = carry<Server>(exchange(fenceCommand, form(ReplyShape::line, false), timeoutMs));
    if (result.ok() && !parseServer(result.bytes, &result.value))
        result.error = Error::malformed;
    return result;
}

Status Controller::setServer(const Server &server, int timeoutMs)
{
    const bool t2mi = server.protocol.find("_T2MI") != std::string::npos;
    if (!isProtocolWord(server.protocol) || server.address.empty() || hasZero(server.address) ||
        has(server.address, " \n\r") || server.port < 0 || server.port > largestPort ||
        (t2mi && (server.t2miPid < 0 || server.t2miPlp < 0)))
        return {Error::refused, {}, {}};
    std::string argument = server.protocol + " " + server.address + " " + std::to_string(server.port);
    if (t2mi)
        argument += " " + std::to_string(server.t2miPid) + " " + std::to_string(server.t2miPlp);
    return silent(std::string(words::setServer) + argument, timeoutMs);
}

Status Controller::scancur(int timeoutMs) { return silent(words::scancur, timeoutMs); }

Result<Section> Controller::oneSection(const std::string &command, const char *prefix, int timeoutMs)
{
    ReplyForm f = form(ReplyShape::sections, true);
    f.prefix = prefix;
    Result<Section> result = carry<Section>(exchange(command, f, timeoutMs));
    if (!result.ok())
        return result;
    if (result.bytes.empty()) {
        result.error = Error::nothing;
        return result;
    }
    const size_t skip = std::strlen(prefix);
    const SectionRead read =
        readSection(reinterpret_cast<const uint8_t *>(result.bytes.data()) + skip, result.bytes.size() - skip);
    if (read.check == SectionCheck::ok && read.consumed == result.bytes.size() - skip)
        result.value = read.section;
    else
        result.error = read.check == SectionCheck::crcError ? Error::crcError : Error::malformed;
    return result;
}

Result<Section> Controller::streamInfo(int timeoutMs) { return oneSection(words::streamInfo, sdtPrefix, timeoutMs); }

Result<VideoStatus> Controller::videoStatus(int timeoutMs)
{
    Result<VideoStatus> result = carry<VideoStatus>(exchange(words::videoStatus, form(ReplyShape::text, true), timeoutMs));
    if (!result.ok())
        return result;
    if (result.bytes.empty())
        result.error = Error::nothing;
    else if (result.bytes == runningReply || result.bytes == stoppedReply)
        result.value = result.bytes == runningReply ? VideoStatus::running : VideoStatus::stopped;
    else
        result.error = Error::malformed;
    return result;
}

Result<std::vector<Section>> Controller::nit(int timeoutMs)
{
    Result<std::vector<Section>> result =
        carry<std::vector<Section>>(exchange(words::nit, form(ReplyShape::sections, true), timeoutMs));
    if (!result.ok())
        return result;
    if (result.bytes.empty())
        result.error = Error::nothing;
    for (const SectionRead &read : readSections(result.bytes)) {
        if (read.check != SectionCheck::ok) {
            result.error = read.check == SectionCheck::crcError ? Error::crcError : Error::malformed;
            break;
        }
        result.value.push_back(read.section);
    }
    return result;
}

Result<Section> Controller::pmt(int timeoutMs) { return oneSection(words::pmt, "", timeoutMs); }

Status Controller::play(unsigned program, int timeoutMs) { return silent(words::play + std::to_string(program), timeoutMs); }

Result<std::vector<long long>> Controller::interArrivalTimes(int timeoutMs)
{
    ReplyForm f = form(ReplyShape::text, true);
    f.mayBeNotConnected = true;
    Result<std::vector<long long>> result = carry<std::vector<long long>>(exchange(words::interArrivalTimes, f, timeoutMs));
    if (!result.ok())
        return result;
    if (result.bytes.empty())
        result.error = Error::nothing;
    else if (!parseIats(result.bytes, &result.value))
        result.error = Error::malformed;
    return result;
}

Result<Measurement> Controller::measurement(int timeoutMs)
{
    ReplyForm f = form(ReplyShape::fixed, false, measurementSize);
    f.mayBeNotConnected = true;
    Result<Measurement> result = carry<Measurement>(exchange(words::measurement, f, timeoutMs));
    if (result.ok() && !decodeMeasurement(result.bytes, &result.value))
        result.error = Error::malformed;
    return result;
}

Result<std::string> Controller::ping(const std::string &arguments, int timeoutMs)
{
    if (hasZero(arguments) || has(arguments, "\n\r"))
        return {Error::refused, {}, {}};
    Result<std::string> result = carry<std::string>(exchange(words::ping + std::string(" ") + arguments, form(ReplyShape::text, true), timeoutMs));
    if (result.ok() && result.bytes.empty())
        result.error = Error::nothing;
    result.value = result.bytes;
    return result;
}

Result<Version> Controller::version(bool ebs, int timeoutMs)
{
    Result<Version> result = carry<Version>(exchange(ebs ? words::ebsVersion : words::version, form(ReplyShape::line, false), timeoutMs));
    if (result.ok() && !parseVersion(result.bytes, &result.value))
        result.error = Error::malformed;
    return result;
}

UpdateResult Controller::update(const std::string &package, const UpdateOptions &options)
{
    UpdateResult result;
    if (package.size() > largestPackage) {
        result.outcome = UpdateOutcome::sizeRefused;
        return result;
    }
    if (!m_line.isOpen())
        return result;
    m_unasked += m_line.readAvailable();
    if (!m_line.write(std::string(words::update) + " " + std::to_string(package.size()) + "\n", commandWriteMs))
        return result;
    const std::string waiting = waitingUpdateReply;
    bool completed = false;
    result.bytes = m_line.readUntil(
        [&](const std::string &bytes) { return bytes.size() >= waiting.size(); }, options.waitingMs,
        options.waitingMs, options.waitingMs, &completed);
    if (result.bytes != waiting) {
        result.outcome = result.bytes.empty() || waiting.compare(0, result.bytes.size(), result.bytes) == 0
                             ? UpdateOutcome::noWaiting
                             : UpdateOutcome::malformed;
        return result;
    }

    const uint32_t crc = crc32Mpeg2(package);
    std::string transfer = package;
    for (int shift = 0; shift < 32; shift += 8)
        transfer += char((crc >> shift) & 0xff); // least significant byte first
    const auto start = Clock::now();
    for (size_t done = 0; done < transfer.size();) {
        if (options.bytesPerSecond > 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds(
                                                      (long long)(done) * 1000000 / options.bytesPerSecond));
        const size_t piece = std::min(transferPiece, transfer.size() - done);
        if (!m_line.write(transfer.substr(done, piece), options.stallMs)) {
            result.bytesSent = std::min(done, package.size());
            return result;
        }
        done += piece;
        result.bytesSent = std::min(done, package.size());
    }

    // Once the board is done with the package, its loop reads this query:
    // "update ok\n" comes before the answer when the package was installed.
    if (!m_line.write(fenceCommand + std::string("\n"), options.stallMs))
        return result;
    const auto framing = [&](const std::string &bytes) {
        const size_t ok = bytes.rfind(updateOkReply, 0) == 0 ? std::strlen(updateOkReply) : 0;
        return fenceAnswerSize(bytes, ok) == bytes.size() - ok && bytes.size() > ok;
    };
    const std::string answer = m_line.readUntil(framing, options.installMs, options.installMs, options.installMs, &completed);
    result.bytes += answer;
    if (!completed)
        result.outcome = answer.empty() ? UpdateOutcome::timedOut : UpdateOutcome::malformed;
    else
        result.outcome = answer.rfind(updateOkReply, 0) == 0 ? UpdateOutcome::installed : UpdateOutcome::notInstalled;
    return result;
}

Status Controller::sendTs(int timeoutMs) { return silent(words::sendTs, timeoutMs); }

Result<T2miPacket> Controller::t2miFrame(int timeoutMs)
{
    Result<T2miPacket> result = carry<T2miPacket>(exchange(words::t2miFrame, form(ReplyShape::t2miPacket, true), timeoutMs));
    if (!result.ok())
        return result;
    if (result.bytes.empty()) {
        result.error = Error::nothing;
        return result;
    }
    readT2miPacket(reinterpret_cast<const uint8_t *>(result.bytes.data()), result.bytes.size(), &result.value);
    if (!result.value.crcOk)
        result.error = Error::crcError;
    return result;
}

Result<std::string> Controller::ipStatus(int timeoutMs)
{
    Result<std::string> result = carry<std::string>(exchange(words::ipStatus, form(ReplyShape::text, true), timeoutMs));
    if (result.ok() && result.bytes.empty())
        result.error = Error::nothing;
    result.value = result.bytes;
    return result;
}

Status Controller::scanFpga(int timeoutMs) { return silent(words::scanFpga, timeoutMs); }

Status Controller::ebsPlay(unsigned number, int timeoutMs)
{
    if (number > largestEbsNumber)
        return {Error::refused, {}, {}};
    Status result = exchange(std::string(words::ebsPlay) + twoHexDigits(number), form(ReplyShape::fixed, false, std::strlen(ebsPlayReply)),
                             timeoutMs);
    if (result.ok() && result.bytes != ebsPlayReply)
        result.error = Error::malformed;
    return result;
}

Result<unsigned> Controller::ebsServiceName(unsigned number, int timeoutMs)
{
    if (number > largestEbsNumber)
        return {Error::refused, {}, {}};
    Result<unsigned> result =
        carry<unsigned>(exchange(std::string(words::ebsServiceName) + twoHexDigits(number), form(ReplyShape::text, true), timeoutMs));
    if (result.ok() && !parseServiceName(result.bytes, &result.value))
        result.error = Error::malformed;
    return result;
}

Result<EbsStatus> Controller::ebsStatus(int timeoutMs)
{
    Result<EbsStatus> result = carry<EbsStatus>(exchange(words::ebsStatus, form(ReplyShape::fixed, false, ebsStatusSize), timeoutMs));
    if (result.ok() && !parseEbsStatus(result.bytes, &result.value))
        result.error = Error::malformed;
    return result;
}

Result<EbsDecoder> Controller::ebsDecoder(int timeoutMs)
{
    Result<EbsDecoder> result =
        carry<EbsDecoder>(exchange(words::ebsDecoder, form(ReplyShape::fixed, false, ebsDecoderSize), timeoutMs));
    if (result.ok() && !parseEbsDecoder(result.bytes, &result.value))
        result.error = Error::malformed;
    return result;
}

Status Controller::ebsAudioLevel(int timeoutMs)
{
    Status result = exchange(words::ebsAudioLevel, form(ReplyShape::fixed, false, std::strlen(ebsAudioLevelReply)), timeoutMs);
    if (result.ok() && result.bytes != ebsAudioLevelReply)
        result.error = Error::malformed;
    return result;
}

Status Controller::record(int timeoutMs) { return silent(words::record, timeoutMs); }
Status Controller::stopRecorder(int timeoutMs) { return silent(words::stopRecorder, timeoutMs); }
Status Controller::scanRecording(int timeoutMs) { return silent(words::scanRecording, timeoutMs); }

Result<long long> Controller::recordingSize(int timeoutMs)
{
    Result<long long> result = carry<long long>(exchange(words::recordingSize, form(ReplyShape::text, true), timeoutMs));
    if (result.ok() && !parseReclist(result.bytes, &result.value))
        result.error = Error::malformed;
    return result;
}

Status Controller::exportRecording(int timeoutMs)
{
    Status result = exchange(words::exportRecording, form(ReplyShape::fixed, true, std::strlen(exportTakenReply)), timeoutMs);
    if (result.ok() && result.bytes != exportTakenReply)
        result.error = Error::malformed;
    return result;
}

Status Controller::startDab(int timeoutMs) { return silent(words::startDab, timeoutMs); }
Status Controller::stopDab(int timeoutMs) { return silent(words::stopDab, timeoutMs); }

Result<DabFrame> Controller::dabFrame(const DabFrame &frame, int timeoutMs)
{
    Result<DabFrame> result;
    const std::string bytes(frame.begin(), frame.end());
    if (bytes.rfind(words::dabFrame, 0) != 0) {
        result.error = Error::refused;
        return result;
    }
    if (!m_line.isOpen()) {
        result.error = Error::lineFailed;
        return result;
    }
    m_unasked += m_line.readAvailable();
    if (!m_line.write(bytes, std::min(commandWriteMs, timeoutMs))) {
        result.error = Error::lineFailed;
        return result;
    }
    bool completed = false;
    result.bytes = m_line.readUntil([](const std::string &got) { return got.size() >= dabFrameSize; }, timeoutMs,
                                    timeoutMs, timeoutMs, &completed);
    if (result.bytes.size() == dabFrameSize)
        std::copy(result.bytes.begin(), result.bytes.end(), result.value.begin());
    else
        result.error = result.bytes.empty() ? Error::noReply : result.bytes.size() < dabFrameSize ? Error::incomplete
                                                                                                   : Error::malformed;
    return result;
}

Status Controller::shell(const std::string &line, int timeoutMs)
{
    if (hasZero(line))
        return {Error::refused, {}, {}};
    return silent(std::string(words::shell) + line, timeoutMs);
}

} // namespace z540ctl
