#include "testpackage.h"

#include "crc32mpeg.h"
#include "virtualboard.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

std::string makeTestPackage(const VirtualBoard &board, size_t payloadBytes, unsigned seed)
{
    const std::string tree = board.workDir() + "/package-tree";
    fs::remove_all(tree);
    fs::create_directories(tree + "/DEBIAN");
    fs::create_directories(tree + "/usr/share/z540-update-test");
    std::ofstream(tree + "/DEBIAN/control") << "Package: z540-update-test\nVersion: 1.0\nArchitecture: all\n"
                                               "Maintainer: Test <test@example.invalid>\n"
                                               "Description: update test package\n";
    std::mt19937 random(seed);
    std::string payload(payloadBytes, '\0');
    for (char &byte : payload)
        byte = static_cast<char>(random());
    std::ofstream(tree + "/usr/share/z540-update-test/payload", std::ios::binary) << payload;
    const std::string deb = board.workDir() + "/test.deb";
    const std::string build = "dpkg-deb -Znone --root-owner-group --build " + tree + " " + deb + " >/dev/null 2>&1";
    if (system(build.c_str()) != 0)
        return std::string();
    return readFile(deb);
}

std::string updateCrcBytes(const std::string &bytes)
{
    const uint32_t crc = crc32Mpeg(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return {char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)};
}
