#include "client/replyend.h"

#include "client/commandwords.h"
#include "client/replies.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace z540ctl {

const char *const fenceCommand = words::server;

namespace {

constexpr size_t sectionHeaderSize = 3;

// Whether the bytes from `at` on may still grow into the fence's answer:
// they begin like a protocol word, or are one followed by a blank.
bool mayBeginFenceAnswer(const std::string &bytes, size_t at)
{
    if (at >= bytes.size())
        return false;
    const size_t left = bytes.size() - at;
    for (const char *word : protocolWords) {
        const size_t wordSize = std::strlen(word);
        const size_t compared = std::min(left, wordSize);
        if (bytes.compare(at, compared, word, compared) == 0 && (left <= wordSize || bytes[at + wordSize] == ' '))
            return true;
    }
    return false;
}

// After the reply's `replySize` bytes, the fence's answer (when fenced).
Framed afterReply(const ReplyForm &form, const std::string &bytes, size_t replySize)
{
    if (!form.fenced)
        return {bytes.size() == replySize ? Framing::complete : Framing::malformed, replySize};
    if (bytes.size() == replySize)
        return {Framing::incomplete, replySize};
    if (fenceAnswerSize(bytes, replySize) == bytes.size() - replySize)
        return {Framing::complete, replySize};
    const bool lineEnded = bytes.find('\n', replySize) != std::string::npos;
    return {!lineEnded && mayBeginFenceAnswer(bytes, replySize) ? Framing::incomplete : Framing::malformed, replySize};
}

// Text of any length before the fence's answer: the answer is the end of
// the last line, from the first place where what follows is one.
Framed fencedText(const std::string &bytes)
{
    if (bytes.empty() || bytes.back() != '\n')
        return {Framing::incomplete, 0};
    const size_t previousEnd = bytes.rfind('\n', bytes.size() - 2);
    for (size_t at = previousEnd == std::string::npos ? 0 : previousEnd + 1; at < bytes.size(); ++at)
        if (mayBeginFenceAnswer(bytes, at) && fenceAnswerSize(bytes, at) == bytes.size() - at)
            return {Framing::complete, at};
    return {Framing::incomplete, 0};
}

Framed sections(const ReplyForm &form, const std::string &bytes)
{
    if (mayBeginFenceAnswer(bytes, 0))
        return afterReply(form, bytes, 0); // nothing before the fence's answer
    const size_t prefix = std::strlen(form.prefix);
    if (bytes.compare(0, std::min(prefix, bytes.size()), form.prefix, std::min(prefix, bytes.size())) != 0)
        return {Framing::malformed, 0};
    size_t at = prefix;
    do {
        if (bytes.size() < at + sectionHeaderSize)
            return {Framing::incomplete, 0};
        at += sectionHeaderSize + (((uint8_t(bytes[at + 1]) & 0x0f) << 8) | uint8_t(bytes[at + 2]));
        if (bytes.size() < at)
            return {Framing::incomplete, 0};
        // Without the fence nothing tells whether another section follows.
    } while (form.fenced && at < bytes.size() && !mayBeginFenceAnswer(bytes, at));
    return afterReply(form, bytes, at);
}

Framed t2miPacket(const ReplyForm &form, const std::string &bytes)
{
    if (mayBeginFenceAnswer(bytes, 0))
        return afterReply(form, bytes, 0);
    T2miPacket packet;
    if (readT2miPacket(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &packet) == T2miRead::truncated)
        return {Framing::incomplete, 0};
    return afterReply(form, bytes, packet.size);
}

} // namespace

size_t fenceAnswerSize(const std::string &bytes, size_t at)
{
    const size_t end = bytes.find('\n', at);
    if (end == std::string::npos)
        return 0;
    Server server;
    return parseServer(bytes.substr(at, end + 1 - at), &server) ? end + 1 - at : 0;
}

Framed frameReply(const ReplyForm &form, const std::string &bytes)
{
    if (form.mayBeNotConnected) {
        const size_t size = std::strlen(notConnectedReply);
        if (bytes.compare(0, std::min(size, bytes.size()), notConnectedReply, std::min(size, bytes.size())) == 0) {
            if (bytes.size() < size)
                return {Framing::incomplete, 0};
            return afterReply(form, bytes, size);
        }
    }
    switch (form.shape) {
    case ReplyShape::none: return afterReply(form, bytes, 0);
    case ReplyShape::line: {
        const size_t end = bytes.find('\n');
        return end == std::string::npos ? Framed{Framing::incomplete, 0} : afterReply(form, bytes, end + 1);
    }
    case ReplyShape::fixed:
        return bytes.size() < form.size ? Framed{Framing::incomplete, 0} : afterReply(form, bytes, form.size);
    case ReplyShape::sections: return sections(form, bytes);
    case ReplyShape::t2miPacket: return t2miPacket(form, bytes);
    case ReplyShape::text:
        if (!form.fenced)
            return {Framing::malformed, 0}; // nothing would end it
        return fencedText(bytes);
    }
    return {Framing::malformed, 0};
}

} // namespace z540ctl
