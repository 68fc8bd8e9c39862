#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Test streams made with ffmpeg at test time from lavfi sources (testsrc
// pictures, sine tones): a few seconds, small pictures, known programs and
// services. Each stream is kept in a cache folder under a name derived
// from its ffmpeg command line, so a description is encoded once per
// build folder, also by tests running in parallel. The streams follow DVB
// (System B) signalling.
class FfmpegStreams {
public:
    struct Program {
        uint16_t serviceId = 1; // program_number and SDT service_id
        std::string serviceName = "Service01";
        std::string provider = "FFmpeg";
        // ffmpeg encoder names ("mpeg2video", "libx264", "libx265";
        // "mp2", "aac", "ac3"); empty for none.
        std::string videoCodec = "mpeg2video";
        int width = 160;
        int height = 90;
        std::string audioCodec = "mp2";
    };

    struct Description {
        std::vector<Program> programs{Program{}};
        bool nit = false; // a NIT on PID 0x10, named in the PAT as program 0
        double seconds = 2;
        uint16_t transportStreamId = 1;
        uint16_t originalNetworkId = 0xFF01;
    };

    // The folder the streams are kept in; see defaultCacheDir().
    explicit FfmpegStreams(std::string cacheDir = defaultCacheDir());

    // A folder of the build tree.
    static std::string defaultCacheDir();
    // Empty when ffmpeg is found and its mpegts muxer has the options used
    // here; otherwise why not, for a test to skip with.
    static std::string unavailableReason();

    // The path of the stream, made now unless already in the cache. Throws
    // std::invalid_argument for a description ffmpeg cannot be given and
    // std::runtime_error, with ffmpeg's messages, when it fails.
    std::string stream(const Description &description) const;
    // Whether the stream of `description` is in the cache already, so that
    // stream() returns it without running ffmpeg.
    bool has(const Description &description) const;

    // ffmpeg's arguments (after the program name) for `description`,
    // writing to `output`.
    static std::vector<std::string> arguments(const Description &description, const std::string &output);

private:
    // Where the stream of `description` is kept, without its ".ts".
    std::string basePath(const Description &description) const;

    std::string m_cacheDir;
};
