// The direction of the includes between the daemon's folders. A file
// includes the headers of its own folder and of folders ranked below its
// own, never of a folder above it or beside it (another folder of the same
// rank). app/ at the top owns the loop and defines the process-wide
// objects; settings/ at the bottom holds the settings record. io/ opens
// the board's paths of system/, so it sits above system/.
//
// The trees built beside the daemon (the board's plugin, the controller
// library and the console) include only the daemon headers named for them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::map<std::string, int> daemonRanks = {
    {"app", 5},
    {"commands", 4},
    {"media", 3},
    {"measure", 3},
    {"io", 2},
    {"system", 1},
    {"settings", 0},
};

// The trees beside the daemon, each with the daemon headers it may include.
const std::map<std::string, std::set<std::string>> besideTrees = {
    {"plugin", {"system/boardpaths.h"}}, // the board elements open board paths
    {"client", {}},
    {"tools", {}},
};

// The headers of the trees beside the daemon that the daemon may include:
// the one CRC-32 table of the daemon and its plugin.
const std::set<std::string> sharedHeaders = {"plugin/crc0x82608edb.h"};

std::string topFolder(const std::string &path)
{
    return path.substr(0, path.find('/'));
}

// What is wrong with the file `file` including the header `header`, both
// paths from the project's top ("system/network.cpp", "settings/mydata.h");
// empty when nothing is.
std::string includeFault(const std::string &file, const std::string &header)
{
    const std::string from = topFolder(file);
    const std::string to = topFolder(header);
    if (from == to)
        return "";
    const auto fromRank = daemonRanks.find(from);
    const auto toRank = daemonRanks.find(to);
    if (fromRank != daemonRanks.end()) {
        if (toRank == daemonRanks.end())
            return sharedHeaders.count(header) ? "" : "reaches out of the daemon into " + to + "/";
        if (toRank->second == fromRank->second)
            return "runs sideways from " + from + "/ to " + to + "/";
        if (toRank->second > fromRank->second)
            return "runs up from " + from + "/ to " + to + "/";
        return "";
    }
    const auto beside = besideTrees.find(from);
    if (beside != besideTrees.end() && toRank != daemonRanks.end() && !beside->second.count(header))
        return "reaches from " + from + "/ into the daemon's " + to + "/";
    return "";
}

// The header an include names, as a path from the project's top: a bare
// name is one of the including file's folder, a path is from the top
// unless it is found beside the including file.
std::string headerPath(const fs::path &top, const std::string &file, const std::string &named)
{
    const fs::path folder = fs::path(file).parent_path();
    if (named.find('/') == std::string::npos || fs::exists(top / folder / named))
        return (folder / named).lexically_normal().generic_string();
    return fs::path(named).lexically_normal().generic_string();
}

struct Include {
    std::string file; // from the project's top
    int line;
    std::string header; // from the project's top
};

std::vector<Include> includesUnder(const fs::path &top, const std::string &folder)
{
    static const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<Include> includes;
    if (!fs::is_directory(top / folder))
        return includes;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(top / folder)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h" && extension != ".c"))
            continue;
        const std::string file = fs::relative(entry.path(), top).generic_string();
        std::ifstream in(entry.path());
        std::string text;
        int line = 0;
        std::smatch match;
        while (std::getline(in, text)) {
            ++line;
            if (std::regex_search(text, match, includeLine))
                includes.push_back({file, line, headerPath(top, file, match[1])});
        }
    }
    return includes;
}

TEST(Layout, IncludeRule)
{
    const struct {
        const char *file;
        const char *header;
        bool allowed;
    } cases[] = {
        {"app/worker.cpp", "commands/uart_command.h", true},
        {"commands/stream.cpp", "media/gstsource.h", true},
        {"media/gstsource.cpp", "system/network.h", true},
        {"system/network.cpp", "settings/mydata.h", true},
        {"io/serialport.cpp", "system/boardpaths.h", true},
        {"system/network.cpp", "system/tools.h", true},
        {"commands/update.cpp", "plugin/crc0x82608edb.h", true},
        {"plugin/gstpciesrc.cpp", "system/boardpaths.h", true},
        {"tools/console.cpp", "client/controller.h", true},
        {"settings/globals.cpp", "io/serialport.h", false},
        {"settings/globals.cpp", "system/network.h", false},
        {"system/network.cpp", "app/globals.h", false},
        {"commands/stream.cpp", "app/globals.h", false},
        {"media/gstsource.cpp", "commands/replies.h", false},
        {"system/tools.cpp", "io/serialport.h", false},
        {"media/gstsource.cpp", "measure/ethernetmeasurement.h", false},
        {"measure/packetanalysis.cpp", "media/gstimpl.h", false},
        {"commands/update.cpp", "plugin/t2micrc.h", false},
        {"commands/stream.cpp", "tools/json.h", false},
        {"client/replies.cpp", "app/commandwalk.h", false},
        {"plugin/gstpciesrc.cpp", "system/tools.h", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(includeFault(c.file, c.header).empty(), c.allowed)
            << c.file << " including " << c.header << ": " << includeFault(c.file, c.header);
}

TEST(Layout, HeaderNamedByAnInclude)
{
    const fs::path top = Z540_SOURCE_DIR;
    EXPECT_EQ(headerPath(top, "system/network.cpp", "tools.h"), "system/tools.h");
    EXPECT_EQ(headerPath(top, "system/network.cpp", "settings/mydata.h"), "settings/mydata.h");
    EXPECT_EQ(headerPath(top, "system/network.cpp", "../app/worker.h"), "app/worker.h");
}

TEST(Layout, NoIncludeRunsUpOrSideways)
{
    const fs::path top = Z540_SOURCE_DIR;
    std::vector<Include> includes;
    for (const auto &folder : daemonRanks) {
        ASSERT_TRUE(fs::is_directory(top / folder.first)) << (top / folder.first) << " is not a folder";
        const std::vector<Include> found = includesUnder(top, folder.first);
        includes.insert(includes.end(), found.begin(), found.end());
    }
    for (const auto &tree : besideTrees) {
        const std::vector<Include> found = includesUnder(top, tree.first);
        includes.insert(includes.end(), found.begin(), found.end());
    }
    // The walk saw the files: the loop's own includes are among them.
    bool sawWorker = false;
    for (const Include &include : includes) {
        sawWorker = sawWorker || include.file == "app/worker.cpp";
        const std::string fault = includeFault(include.file, include.header);
        EXPECT_EQ(fault, "") << include.file << ":" << include.line << ": \"" << include.header << "\" " << fault;
    }
    EXPECT_TRUE(sawWorker) << "no include of app/worker.cpp was read under " << top;
}

} // namespace
