// Asks the Z540MQX stream board for its versions and its stream selection
// over the board's command line, with the controller library z540ctl.
//
//   c++ -std=c++17 z540ctl-ask.cpp $(pkg-config --cflags --libs z540ctl) -o z540ctl-ask
//   ./z540ctl-ask /dev/ttyUSB0

#include <client/controller.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
        return 2;
    }
    z540ctl::Controller controller;
    std::string error;
    if (!controller.open(argv[1], &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }

    // "version?"
    const z540ctl::Result<z540ctl::Version> version = controller.version();
    if (!version.ok()) {
        std::fprintf(stderr, "version?: %s\n", z540ctl::errorText(version.error));
        return 1;
    }
    std::printf("software: %s\n", version.value.software.c_str());
    std::printf("FPGA: %s\n", version.value.fpga.c_str());

    // "server?"
    const z540ctl::Result<z540ctl::Server> server = controller.server();
    if (!server.ok()) {
        std::fprintf(stderr, "server?: %s\n", z540ctl::errorText(server.error));
        return 1;
    }
    std::printf("stream: %s %s %d\n", server.value.protocol.c_str(), server.value.address.c_str(),
                server.value.port);
    return 0;
}
