#include "ffmpegstreams.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

const char *const ffmpegProgram = "ffmpeg";
// The mpegts muxer options the descriptions are turned into.
const char *const requiredMuxerOptions[] = {"mpegts_transport_stream_id", "mpegts_original_network_id",
                                            "mpegts_flags", "system_b", "nit"};

std::string number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// A value inside ffmpeg's -program option, whose parts are split at ':'.
std::string programOptionValue(const std::string &value)
{
    std::string escaped;
    for (char c : value) {
        if (c == ':' || c == '\\' || c == '\'')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

bool isX26x(const std::string &codec) { return codec == "libx264" || codec == "libx265"; }

// FNV-1a, 64 bits, as hex: names a cached stream after its command line.
std::string hashName(const std::vector<std::string> &parts)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::string &part : parts)
        for (unsigned char c : part + '\n')
            hash = (hash ^ c) * 0x100000001b3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

constexpr int ffmpegLimitSeconds = 120;

// Runs ffmpeg with `args`, its output going to `logPath`; true on success.
bool runFfmpeg(const std::vector<std::string> &args, const std::string &logPath)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(ffmpegProgram));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, ffmpegProgram, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    // The streams are seconds long: an ffmpeg still running after this
    // is stuck, and is ended rather than holding the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ffmpegLimitSeconds);
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            break;
        if (ended == -1 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            std::ofstream(logPath, std::ios::app)
                << "\nffmpeg ended by the test after " << ffmpegLimitSeconds << " s\n";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string fileText(const std::string &path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace

FfmpegStreams::FfmpegStreams(std::string cacheDir) : m_cacheDir(std::move(cacheDir)) {}

std::string FfmpegStreams::defaultCacheDir() { return Z540_TSTOOLS_CACHE_DIR; }

std::string FfmpegStreams::unavailableReason()
{
    static const std::string reason = [] {
        FILE *help = popen("timeout 30 ffmpeg -hide_banner -h muxer=mpegts 2>/dev/null", "r");
        if (!help)
            return std::string("cannot run ffmpeg");
        std::string text;
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, help)) > 0)
            text.append(buffer, got);
        if (pclose(help) != 0 || text.empty())
            return std::string("ffmpeg is not installed (scripts/bootstrap installs it)");
        for (const char *option : requiredMuxerOptions)
            if (text.find(option) == std::string::npos)
                return std::string("this ffmpeg's mpegts muxer lacks the option '") + option + "'";
        return std::string();
    }();
    return reason;
}

std::vector<std::string> FfmpegStreams::arguments(const Description &description, const std::string &output)
{
    if (description.programs.empty())
        throw std::invalid_argument("a stream needs at least one program");
    const std::string duration = number(description.seconds);
    std::vector<std::string> inputs;
    std::vector<std::string> streams;
    std::vector<std::string> programs;
    int index = 0;
    for (size_t p = 0; p < description.programs.size(); ++p) {
        const Program &program = description.programs[p];
        if (program.videoCodec.empty() && program.audioCodec.empty())
            throw std::invalid_argument("program " + std::to_string(program.serviceId) + " has no stream");
        std::string programOption = "title=" + programOptionValue(program.serviceName) +
                                    ":program_num=" + std::to_string(program.serviceId);
        if (!program.videoCodec.empty()) {
            const std::string k = std::to_string(index);
            inputs.insert(inputs.end(), {"-f", "lavfi", "-i",
                                         "testsrc=size=" + std::to_string(program.width) + "x" +
                                             std::to_string(program.height) + ":rate=25:duration=" + duration});
            streams.insert(streams.end(), {"-map", k, "-c:" + k, program.videoCodec, "-b:" + k, "200k", "-g:" + k,
                                           "25"});
            if (isX26x(program.videoCodec))
                streams.insert(streams.end(), {"-preset:" + k, "ultrafast"});
            programOption += ":st=" + k;
            ++index;
        }
        if (!program.audioCodec.empty()) {
            const std::string k = std::to_string(index);
            // A tone of its own per program, so the programs differ.
            inputs.insert(inputs.end(), {"-f", "lavfi", "-i",
                                         "sine=frequency=" + std::to_string(440 + 110 * p) +
                                             ":sample_rate=48000:duration=" + duration});
            streams.insert(streams.end(), {"-map", k, "-c:" + k, program.audioCodec, "-b:" + k, "64k"});
            programOption += ":st=" + k;
            ++index;
        }
        programs.insert(programs.end(), {"-program", programOption, "-metadata:p:" + std::to_string(p),
                                         "service_provider=" + program.provider});
    }

    std::vector<std::string> args{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), streams.begin(), streams.end());
    args.insert(args.end(), {"-threads", "2", "-t", duration});
    args.insert(args.end(), programs.begin(), programs.end());
    args.insert(args.end(), {"-mpegts_transport_stream_id", std::to_string(description.transportStreamId),
                             "-mpegts_original_network_id", std::to_string(description.originalNetworkId)});
    // DVB signalling (AC-3 as private data with its descriptor), and the NIT if asked.
    args.insert(args.end(), {"-mpegts_flags", description.nit ? "+system_b+nit" : "+system_b"});
    args.insert(args.end(), {"-fflags", "+bitexact", "-f", "mpegts", output});
    return args;
}

std::string FfmpegStreams::basePath(const Description &description) const
{
    // The name follows the command line without its output.
    return m_cacheDir + "/stream-" + hashName(arguments(description, ""));
}

bool FfmpegStreams::has(const Description &description) const
{
    return std::filesystem::exists(basePath(description) + ".ts");
}

std::string FfmpegStreams::stream(const Description &description) const
{
    const std::string base = basePath(description);
    const std::string path = base + ".ts";
    if (std::filesystem::exists(path))
        return path;

    std::filesystem::create_directories(m_cacheDir);
    // Made under a name of this process's own, then moved into place in one
    // step: a test running beside sees either no stream or the whole one.
    const std::string partial = base + ".partial-" + std::to_string(getpid()) + ".ts";
    const std::string log = base + ".log-" + std::to_string(getpid());
    std::vector<std::string> args = arguments(description, partial);
    if (!runFfmpeg(args, log)) {
        const std::string messages = fileText(log);
        std::filesystem::remove(partial);
        std::filesystem::remove(log);
        throw std::runtime_error("ffmpeg could not make " + path + ": " + messages);
    }
    // Beside the stream, how it was made.
    std::ofstream commandLine(base + ".txt");
    commandLine << ffmpegProgram;
    for (const std::string &arg : arguments(description, path))
        commandLine << ' ' << arg;
    commandLine << '\n';
    std::filesystem::rename(partial, path);
    std::filesystem::remove(log);
    return path;
}
