#include "privateplugins.h"

#include <filesystem>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
const std::string excludedPlugin = "libgstkms.so";
}

std::string systemPluginDir()
{
    return Z540_GST_SYSTEM_PLUGIN_DIR;
}

std::string makePrivatePluginDir(const std::string &dir)
{
    fs::create_directories(dir);
    std::set<std::string> linked;
    for (const fs::directory_entry &entry : fs::directory_iterator(systemPluginDir())) {
        const fs::path &plugin = entry.path();
        std::string name = plugin.filename().string();
        if (plugin.extension() != ".so" || name == excludedPlugin || !entry.is_regular_file())
            continue;
        linked.insert(name);
        fs::path link = fs::path(dir) / name;
        std::error_code error;
        if (fs::read_symlink(link, error) == plugin)
            continue;
        // Made aside and renamed over: another process never sees a
        // missing or half-made link.
        fs::path aside = fs::path(dir) / (".tmp-" + std::to_string(getpid()) + "-" + name);
        fs::remove(aside, error);
        fs::create_symlink(plugin, aside);
        fs::rename(aside, link);
    }
    for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        std::error_code error;
        if (entry.is_symlink(error) && name.rfind(".tmp-", 0) != 0 && linked.count(name) == 0)
            fs::remove(entry.path(), error);
    }
    return dir;
}
