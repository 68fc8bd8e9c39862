#include "dabstandin.h"

#include "virtualboard.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

void installDabStandin(const VirtualBoard &board, const std::string &behaviour)
{
    const std::string program = board.path("/home/ydrane/qt-dab/qt-dab");
    fs::create_directories(fs::path(program).parent_path());
    fs::create_directories(board.path("/usr"));
    fs::copy_file(Z540_DAB_STANDIN, program, fs::copy_options::overwrite_existing);
    std::ofstream(board.path("/home/ydrane/qt-dab/behaviour")) << behaviour;
}

bool dabConnected(const VirtualBoard &board)
{
    const std::string text = board.daemonStderr();
    const size_t opening = text.find("Z540MQ connect socket : .");
    return opening != std::string::npos && text.find("done\n", opening) != std::string::npos;
}
