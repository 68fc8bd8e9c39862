#include "commandline.h"

#include "app/version.h"
#include "system/boardpaths.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int usageExitStatus = 2;

void printUsage(FILE *to)
{
    std::fputs("Usage: z540mqx [--help | --version]\n"
               "The control daemon of the Z540MQX stream board, run by systemd as z540mqx.service;\n"
               "it takes no arguments, and one daemon runs on a board at a time.\n"
               "  --help     print this help and exit\n"
               "  --version  print the version and exit\n",
               to);
}

} // namespace

bool daemonShouldRun(int argc, char **argv, int *exitStatus)
{
    if (argc <= 1)
        return true;
    const bool help = std::strcmp(argv[1], "--help") == 0;
    const bool version = std::strcmp(argv[1], "--version") == 0;
    if (argc == 2 && help) {
        printUsage(stdout);
        *exitStatus = 0;
    } else if (argc == 2 && version) {
        std::printf("z540mqx %s\n", applicationVersion);
        *exitStatus = 0;
    } else {
        std::fprintf(stderr, "z540mqx: unknown argument '%s'\n", help || version ? argv[2] : argv[1]);
        printUsage(stderr);
        *exitStatus = usageExitStatus;
    }
    return false;
}

void sayBoardHeld(int holder)
{
    const std::string who = holder > 0 ? "process " + std::to_string(holder) : std::string("another process");
    std::fprintf(stderr, "z540mqx: %s runs this board already (it holds %s): not starting\n", who.c_str(),
                 boardpaths::boardLock);
}
