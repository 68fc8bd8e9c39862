// A console on the command serial line of the simulated board. Each typed
// line is sent with "\n" (the escapes \0, \r, \n, \\ and \xHH send other
// bytes); replies are shown as text when printable, as a hex dump
// otherwise. What the daemon writes to its debug serial port is shown
// after "debug:". End with Ctrl-D.

#include "virtualboard.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

std::string unescape(const std::string &line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        char c = line[++i];
        if (c == '0')
            out += '\0';
        else if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 'x' && i + 2 < line.size() + 0 && std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
            out += static_cast<char>(std::strtol(line.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

bool printable(const std::string &bytes)
{
    for (unsigned char c : bytes)
        if (!std::isprint(c) && c != '\n' && c != '\r' && c != '\t')
            return false;
    return true;
}

void show(const char *label, const std::string &bytes)
{
    if (bytes.empty())
        return;
    if (printable(bytes)) {
        std::printf("%s%s", label, bytes.c_str());
        if (bytes.back() != '\n')
            std::printf("\n");
    } else {
        std::printf("%s%zu bytes\n", label, bytes.size());
        for (size_t row = 0; row < bytes.size(); row += 16) {
            std::printf("  %04zx ", row);
            for (size_t i = row; i < row + 16; ++i)
                i < bytes.size() ? std::printf(" %02x", static_cast<unsigned char>(bytes[i])) : std::printf("   ");
            std::printf("  ");
            for (size_t i = row; i < row + 16 && i < bytes.size(); ++i)
                std::putchar(std::isprint(static_cast<unsigned char>(bytes[i])) ? bytes[i] : '.');
            std::printf("\n");
        }
    }
    std::fflush(stdout);
}

} // namespace

int main()
{
    VirtualBoard board;
    std::printf("board root %s, daemon logs in %s\n", board.root().c_str(), board.workDir().c_str());
    show("", board.start());
    std::printf("type a command (for example server?), Ctrl-D to end\n");
    std::fflush(stdout);

    size_t debugShown = 0;
    for (;;) {
        struct pollfd input {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 50) > 0) {
            std::string line;
            if (!std::getline(std::cin, line))
                break;
            board.send(unescape(line) + "\n");
        }
        show("", board.readUntilQuiet(30, 2000));
        std::string debug = board.debugSerial(0);
        show("debug: ", debug.substr(debugShown));
        debugShown = debug.size();
        if (!board.running()) {
            std::printf("the daemon has ended; see %s/stderr.log\n", board.workDir().c_str());
            return 1;
        }
    }
    return 0;
}
