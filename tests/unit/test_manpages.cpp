// The man pages against the code: the paths the daemon's page names under
// FILES are the board's paths of system/boardpaths.h, and the console's
// page names the history file the console keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The text of a roff argument: its quotes and escapes undone.
std::string roffText(std::string text)
{
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\e)"), "\\");
    text = std::regex_replace(text, std::regex(R"(^\s+|\s+$)"), "");
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

// The tags of the FILES section of a page: the line after each .TP or .TQ.
std::vector<std::string> filesOfPage(const std::string &page)
{
    std::vector<std::string> files;
    bool inFiles = false;
    bool tagNext = false;
    for (const std::string &line : linesOf(page)) {
        if (line.rfind(".SH", 0) == 0) {
            inFiles = roffText(line.substr(3)) == "FILES";
            continue;
        }
        if (!inFiles)
            continue;
        if (line == ".TP" || line == ".TQ") {
            tagNext = true;
            continue;
        }
        if (tagNext && line.rfind(".I ", 0) == 0)
            files.push_back(roffText(line.substr(3)));
        tagNext = false;
    }
    return files;
}

// Every BOARD_PATH(...) of the header, with its string macros expanded
// (the board root is empty, as on the board).
std::set<std::string> boardPaths(const std::string &header)
{
    std::map<std::string, std::string> macros;
    const std::regex define(R"re(^#define (\w+) "([^"]*)"\s*$)re");
    const std::regex use(R"(BOARD_PATH\((.*)\);)");
    const std::regex token(R"re("([^"]*)"|(\w+)|(\S))re");
    std::set<std::string> paths;
    for (const std::string &line : linesOf(header)) {
        std::smatch match;
        if (std::regex_match(line, match, define)) {
            macros[match[1]] = match[2];
            continue;
        }
        if (line.rfind('#', 0) == 0 || !std::regex_search(line, match, use))
            continue;
        const std::string argument = match[1];
        std::string path;
        for (auto it = std::sregex_iterator(argument.begin(), argument.end(), token); it != std::sregex_iterator();
             ++it) {
            const std::smatch &part = *it;
            if (part[1].matched) {
                path += part[1];
            } else if (part[2].matched && macros.count(part[2])) {
                path += macros[part[2]];
            } else {
                ADD_FAILURE() << "cannot read the path of: " << line;
                path.clear();
                break;
            }
        }
        if (!path.empty())
            paths.insert(path);
    }
    return paths;
}

// Files the package installs itself, which the page names beside the board's.
bool isPackagesOwnFile(const std::string &path)
{
    return path.rfind("/usr/share/doc/z540mqx/", 0) == 0 || path.rfind("/lib/systemd/system/", 0) == 0 ||
           path.rfind("/lib/udev/rules.d/", 0) == 0;
}

class DaemonPage : public ::testing::Test {
protected:
    const std::set<std::string> board = boardPaths(readFile(Z540_BOARD_PATHS_HEADER));
    const std::vector<std::string> files = filesOfPage(readFile(Z540_DAEMON_PAGE));
};

TEST_F(DaemonPage, FilesNameEveryPathOfTheBoard)
{
    ASSERT_GT(board.size(), 10u) << Z540_BOARD_PATHS_HEADER << " read wrong";
    for (const std::string &path : board) {
        // A directory is named by the files in it the page names.
        const bool named = std::any_of(files.begin(), files.end(), [&](const std::string &file) {
            return file == path || (path.back() != '/' && file.rfind(path + "/", 0) == 0);
        });
        EXPECT_TRUE(named) << path << " of boardpaths.h is not under FILES of z540mqx.8";
    }
}

TEST_F(DaemonPage, FilesNameNoOtherPathThanTheBoardsAndThePackagesOwn)
{
    ASSERT_GT(files.size(), 10u) << Z540_DAEMON_PAGE << " has no FILES section read right";
    for (const std::string &file : files) {
        EXPECT_TRUE(board.count(file) || isPackagesOwnFile(file))
            << file << " under FILES of z540mqx.8 is not a path of boardpaths.h";
    }
}

TEST(ConsolePage, FilesNameTheHistoryFileTheConsoleKeeps)
{
    const std::vector<std::string> files = filesOfPage(readFile(Z540_CONSOLE_PAGE));
    const std::string home = "~/";
    std::vector<std::string> history;
    for (const std::string &file : files)
        if (file.rfind(home, 0) == 0)
            history.push_back(file.substr(home.size()));
    ASSERT_EQ(history.size(), 1u) << "FILES of z540-console.1 names no file of the home directory, or several";
    EXPECT_NE(readFile(Z540_CONSOLE_SOURCE).find("\"/" + history[0] + "\""), std::string::npos)
        << "tools/console.cpp keeps no history file ~/" << history[0];
}

} // namespace
