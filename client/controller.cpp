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

// The decoders of the replies that have no decoder of their own in replies.h.
bool asText(const std::string &bytes, std::string *text)
{
    *text = bytes;
    return true;
}

bool parseVideoStatus(const std::string &bytes, VideoStatus *status)
{
    if (bytes != runningReply && bytes != stoppedReply)
        return false;
    *status = bytes == runningReply ? VideoStatus::running : VideoStatus::stopped;
    return true;
}

Error sectionError(const SectionRead &read)
{
    return read.check == SectionCheck::crcError ? Error::crcError : Error::malformed;
}

// One section, `skip` bytes into the reply.
Error sectionAt(const std::string &bytes, size_t skip, Section *section)
{
    if (bytes.size() < skip)
        return Error::malformed;
    const SectionRead read = readSection(reinterpret_cast<const uint8_t *>(bytes.data()) + skip, bytes.size() - skip);
    if (read.check != SectionCheck::ok)
        return sectionError(read);
    *section = read.section;
    return read.consumed == bytes.size() - skip ? Error::none : Error::malformed;
}

Error oneSection(const std::string &bytes, Section *section) { return sectionAt(bytes, 0, section); }
// "streaminfo?" puts "<SDT>" before it (the end of the reply was found after it).
Error sdtSection(const std::string &bytes, Section *section) { return sectionAt(bytes, std::strlen(sdtPrefix), section); }

Error allSections(const std::string &bytes, std::vector<Section> *sections)
{
    for (const SectionRead &read : readSections(bytes)) {
        if (read.check != SectionCheck::ok)
            return sectionError(read);
        sections->push_back(read.section);
    }
    return Error::none;
}

Error checkedT2mi(const std::string &bytes, T2miPacket *packet)
{
    readT2miPacket(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), packet);
    return packet->crcOk ? Error::none : Error::crcError;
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

Result<Done> Controller::exchange(const std::vector<std::string> &commands, const ReplyForm &replyForm,
                                  int timeoutMs)
{
    Result<Done> result;
    std::vector<std::string> written = commands;
    if (replyForm.fenced)
        written.push_back(fenceCommand);
    const std::string window = windowOf(written);
    if (window.size() > readWindowSize) {
        result.error = Error::refused;
        return result;
    }
    if (!m_line.isOpen()) {
        result.error = Error::lineFailed;
        return result;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    m_unasked += m_line.readAvailable();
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
        else if (result.bytes.empty() && replyForm.shape != ReplyShape::none)
            result.error = Error::nothing; // the fence's answer came alone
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

Status Controller::fixedText(const std::string &command, const char *reply, bool fenced, int timeoutMs)
{
    Status result = exchange(command, form(ReplyShape::fixed, fenced, std::strlen(reply)), timeoutMs);
    if (result.ok() && result.bytes != reply)
        result.error = Error::malformed;
    return result;
}

Result<InterfaceStatus> Controller::interfaceStatus(int timeoutMs)
{
    ReplyForm f = form(ReplyShape::line, false);
    f.mayBeNotConnected = true;
    return decoded<InterfaceStatus>(exchange(words::interfaceStatus, f, timeoutMs), parseInterfaceStatus);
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
    return decoded<Server>(exchange(words::server, form(ReplyShape::line, false), timeoutMs), parseServer);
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

Result<Section> Controller::streamInfo(int timeoutMs)
{
    ReplyForm f = form(ReplyShape::sections, true);
    f.prefix = sdtPrefix;
    return decoded<Section>(exchange(words::streamInfo, f, timeoutMs), sdtSection);
}

Result<VideoStatus> Controller::videoStatus(int timeoutMs)
{
    return decoded<VideoStatus>(exchange(words::videoStatus, form(ReplyShape::text, true), timeoutMs), parseVideoStatus);
}

Result<std::vector<Section>> Controller::nit(int timeoutMs)
{
    return decoded<std::vector<Section>>(exchange(words::nit, form(ReplyShape::sections, true), timeoutMs), allSections);
}

Result<Section> Controller::pmt(int timeoutMs)
{
    return decoded<Section>(exchange(words::pmt, form(ReplyShape::sections, true), timeoutMs), oneSection);
}

Status Controller::play(unsigned program, int timeoutMs) { return silent(words::play + std::to_string(program), timeoutMs); }

Result<std::vector<long long>> Controller::interArrivalTimes(int timeoutMs)
{
    ReplyForm f = form(ReplyShape::text, true);
    f.mayBeNotConnected = true;
    return decoded<std::vector<long long>>(exchange(words::interArrivalTimes, f, timeoutMs), parseIats);
}

Result<Measurement> Controller::measurement(int timeoutMs)
{
    ReplyForm f = form(ReplyShape::fixed, false, measurementSize);
    f.mayBeNotConnected = true;
    return decoded<Measurement>(exchange(words::measurement, f, timeoutMs), decodeMeasurement);
}

Result<std::string> Controller::ping(const std::string &arguments, int timeoutMs)
{
    if (hasZero(arguments) || has(arguments, "\n\r"))
        return {Error::refused, {}, {}};
    return decoded<std::string>(
        exchange(words::ping + std::string(" ") + arguments, form(ReplyShape::text, true), timeoutMs), asText);
}

Result<Version> Controller::version(bool ebs, int timeoutMs)
{
    return decoded<Version>(exchange(ebs ? words::ebsVersion : words::version, form(ReplyShape::line, false), timeoutMs),
                            parseVersion);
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
    UpdateProgress progress;
    progress.size = package.size();
    progress.crc = crc32Mpeg2(package);
    const auto tell = [&](UpdateStep step) {
        progress.step = step;
        progress.bytesSent = result.bytesSent;
        if (options.progress)
            options.progress(progress);
    };
    if (!m_line.write(std::string(words::update) + " " + std::to_string(package.size()) + "\n", commandWriteMs))
        return result;
    tell(UpdateStep::sizeTaken);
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
    tell(UpdateStep::waitingUpdate);

    const uint32_t crc = progress.crc;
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
        tell(done == transfer.size() ? UpdateStep::crcSent : UpdateStep::sending);
    }

    // Once the board is done with the package, its loop reads this query:
    // "update ok\n" comes before the answer when the package was installed.
    if (!m_line.write(fenceCommand + std::string("\n"), options.stallMs))
        return result;
    // The answer has come with the line end after "update ok\n", if any.
    const auto afterOk = [](const std::string &bytes) {
        const size_t ok = std::strlen(updateOkReply);
        return bytes.size() >= ok && bytes.compare(0, ok, updateOkReply) == 0 ? ok : 0;
    };
    const std::string answer = m_line.readUntil(
        [&](const std::string &bytes) { return bytes.find('\n', afterOk(bytes)) != std::string::npos; },
        options.installMs, options.installMs, options.installMs, &completed);
    result.bytes += answer;
    if (!completed)
        result.outcome = answer.empty() ? UpdateOutcome::timedOut : UpdateOutcome::malformed;
    else if (fenceAnswerSize(answer, afterOk(answer)) != answer.size() - afterOk(answer))
        result.outcome = UpdateOutcome::malformed;
    else
        result.outcome = afterOk(answer) ? UpdateOutcome::installed : UpdateOutcome::notInstalled;
    return result;
}

Status Controller::sendTs(int timeoutMs) { return silent(words::sendTs, timeoutMs); }

Result<T2miPacket> Controller::t2miFrame(int timeoutMs)
{
    return decoded<T2miPacket>(exchange(words::t2miFrame, form(ReplyShape::t2miPacket, true), timeoutMs), checkedT2mi);
}

Result<std::string> Controller::ipStatus(int timeoutMs)
{
    return decoded<std::string>(exchange(words::ipStatus, form(ReplyShape::text, true), timeoutMs), asText);
}

Status Controller::scanFpga(int timeoutMs) { return silent(words::scanFpga, timeoutMs); }

Status Controller::ebsPlay(unsigned number, int timeoutMs)
{
    if (number > largestEbsNumber)
        return {Error::refused, {}, {}};
    return fixedText(std::string(words::ebsPlay) + twoHexDigits(number), ebsPlayReply, false, timeoutMs);
}

Result<unsigned> Controller::ebsServiceName(unsigned number, int timeoutMs)
{
    if (number > largestEbsNumber)
        return {Error::refused, {}, {}};
    return decoded<unsigned>(
        exchange(std::string(words::ebsServiceName) + twoHexDigits(number), form(ReplyShape::text, true), timeoutMs),
        parseServiceName);
}

Result<EbsStatus> Controller::ebsStatus(int timeoutMs)
{
    return decoded<EbsStatus>(exchange(words::ebsStatus, form(ReplyShape::fixed, false, ebsStatusSize), timeoutMs),
                              parseEbsStatus);
}

Result<EbsDecoder> Controller::ebsDecoder(int timeoutMs)
{
    return decoded<EbsDecoder>(exchange(words::ebsDecoder, form(ReplyShape::fixed, false, ebsDecoderSize), timeoutMs),
                               parseEbsDecoder);
}

Status Controller::ebsAudioLevel(int timeoutMs) { return fixedText(words::ebsAudioLevel, ebsAudioLevelReply, false, timeoutMs); }

Status Controller::record(int timeoutMs) { return silent(words::record, timeoutMs); }
Status Controller::stopRecorder(int timeoutMs) { return silent(words::stopRecorder, timeoutMs); }
Status Controller::scanRecording(int timeoutMs) { return silent(words::scanRecording, timeoutMs); }

Result<long long> Controller::recordingSize(int timeoutMs)
{
    return decoded<long long>(exchange(words::recordingSize, form(ReplyShape::text, true), timeoutMs), parseReclist);
}

Status Controller::exportRecording(int timeoutMs)
{
    // The fence's answer comes once the export is over.
    return fixedText(words::exportRecording, exportTakenReply, true, timeoutMs);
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

Result<std::string> Controller::window(const std::vector<std::string> &commands, int timeoutMs)
{
    // A "server?" of the window's own would answer like the fence.
    for (const std::string &command : commands)
        if (command.empty() || hasZero(command) || command.rfind(fenceCommand, 0) == 0)
            return {Error::refused, {}, {}};
    return decoded<std::string>(exchange(commands, form(ReplyShape::text, true), timeoutMs), asText);
}

} // namespace z540ctl
