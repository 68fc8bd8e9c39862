#pragma once
// Where a reply ends on the line. No reply carries a terminator or a
// length of its own: a reply has ended after its fixed length, at its line
// end, by the lengths its sections or T2-MI packet tell, or, for the rest,
// when the answer to a fence comes after it. The fence is a "server?"
// written in the same window after a zero byte: the daemon answers it once
// the command before it has run, whatever that command sent (nothing
// included), so its answer, "PROTOCOL ADDRESS PORT\n", closes the exchange.

#include <cstddef>
#include <string>

namespace z540ctl {

// The command written after a zero byte to learn that the one before it has run.
extern const char *const fenceCommand;

enum class ReplyShape {
    none,       // nothing: only the fence's answer comes
    line,       // text up to and including its first "\n"
    fixed,      // exactly `size` bytes
    sections,   // PSI sections after `prefix`, each by its own length; or nothing
    t2miPacket, // one T2-MI packet, by the length in its header; or nothing
    text,       // text of any length, ended by the fence's answer; or nothing
};

struct ReplyForm {
    ReplyShape shape = ReplyShape::none;
    size_t size = 0;               // fixed: the reply's length
    const char *prefix = "";       // sections: what comes before the first one
    bool mayBeNotConnected = false; // "not connected\n" may come instead
    bool fenced = false;           // the fence follows the command
};

enum class Framing {
    incomplete, // more bytes are due
    complete,   // the reply (and the fence's answer, when fenced) is all there
    malformed,  // the bytes cannot be this reply
};

struct Framed {
    Framing framing = Framing::incomplete;
    size_t replySize = 0; // the reply's bytes, without the fence's answer
};

// Where the reply of `form` ends in `bytes`, the bytes received so far.
Framed frameReply(const ReplyForm &form, const std::string &bytes);

// The size of the fence's answer that `bytes` hold from `at` to their end,
// or 0 when they are not one (yet).
size_t fenceAnswerSize(const std::string &bytes, size_t at);

} // namespace z540ctl
