/*
 * Cuts a typed line into commands in two passes: splitCommands finds the separators while leaving
 * escapes as typed, then unescape turns them into bytes. A semicolon written as \x3b therefore
 * never splits a command.
 */
#include "tools/serialline.h"

#include <cctype>
#include <cstdlib>

namespace {

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == '0')
            out += '\0';
        else if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Both digits were checked above, so \x41 gives "A", while \x4 at the end falls to the
            // last branch and gives "x4".
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            out += c; // "\\", "\;" and any other escaped character stand for themselves
    }
    return out;
}

} // namespace

std::vector<std::string> splitCommands(const std::string &line)
{
    std::vector<std::string> commands;
    std::string current;
    auto finish = [&] {
        // Trimmed before unescaping, so a blank written as \x20 survives at either end.
        const std::string command = trimmed(current);
        if (!command.empty())
            commands.push_back(unescape(command));
        current.clear();
    };
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            current += line[i];
            current += line[++i];
        } else if (line[i] == ';')
            finish();
        else
            current += line[i];
    }
    // The last command has no separator after it.
    finish();
    return commands;
}
