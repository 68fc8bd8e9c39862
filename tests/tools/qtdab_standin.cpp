// Stand-in for the DAB radio application on the virtual board, installed
// as <root>/home/ydrane/qt-dab/qt-dab. It records the environment it was
// started with, listens on <root>/usr/mysocket after a delay and answers
// every 117-byte frame with the frame reversed and inverted. The file
// "behaviour" beside it may hold, one per line:
//   listen_after_ms N   delay before listening (default 0)
//   pieces N            the answer is sent in 1 or 2 pieces (default 1)
//   answers N           frames answered before it falls silent (default: all)
//   dies_after N        frames answered before it dies in the middle of
//                       the next answer, after its first 40 bytes (default: never)
//   first_answer_after_ms N  the answer to the first frame comes N ms late
//   first_answer_held 1 the answer to the first frame is held until more
//                       bytes arrive on its connection (the daemon's next
//                       frame) or the connection ends: an answer that comes
//                       just while the daemon waits for the next one
//   backlog_full 1      listens with its queue of connections filled by its
//                       own connections and never accepts
//   accepts_once 1      accepts one connection only: once that ends it
//                       goes on listening but never accepts again
//   skips N             never answers the Nth frame (counting from 1)
//   hangs_up_after N    closes each connection after answering N frames on
//                       it, then writes the file "hung-up" beside it
// It ends on SIGTERM (the default action), and by itself after two minutes.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int frameSize = 117;
constexpr int lifetimeS = 120;
const std::string home = Z540_BOARD_ROOT "/home/ydrane/qt-dab";
const std::string socketPath = Z540_BOARD_ROOT "/usr/mysocket";

struct Behaviour {
    int listenAfterMs = 0;
    int pieces = 1;
    long answers = -1;
    long diesAfter = -1;
    int firstAnswerAfterMs = 0;
    bool firstAnswerHeld = false;
    bool backlogFull = false;
    bool acceptsOnce = false;
    long skips = 0;
    long hangsUpAfter = -1;
};

Behaviour readBehaviour()
{
    Behaviour behaviour;
    std::ifstream in(home + "/behaviour");
    std::string key;
    long value;
    while (in >> key >> value) {
        if (key == "listen_after_ms")
            behaviour.listenAfterMs = static_cast<int>(value);
        else if (key == "pieces")
            behaviour.pieces = static_cast<int>(value);
        else if (key == "answers")
            behaviour.answers = value;
        else if (key == "dies_after")
            behaviour.diesAfter = value;
        else if (key == "first_answer_after_ms")
            behaviour.firstAnswerAfterMs = static_cast<int>(value);
        else if (key == "first_answer_held")
            behaviour.firstAnswerHeld = value != 0;
        else if (key == "backlog_full")
            behaviour.backlogFull = value != 0;
        else if (key == "accepts_once")
            behaviour.acceptsOnce = value != 0;
        else if (key == "skips")
            behaviour.skips = value;
        else if (key == "hangs_up_after")
            behaviour.hangsUpAfter = value;
    }
    return behaviour;
}

void recordEnvironment()
{
    std::ofstream out(home + "/environment");
    for (char **variable = environ; *variable; ++variable)
        out << *variable << "\n";
}

bool sendAll(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t count = send(fd, bytes, size, MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        bytes += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

// Waits until the next bytes (or the end) of the connection can be read,
// without taking them.
void waitForMore(int client)
{
    struct pollfd more {client, POLLIN, 0};
    while (poll(&more, 1, -1) == -1 && errno == EINTR) {
    }
}

// Fills the queue of the listener at `address` with connections of its
// own, kept open, so that the next connection finds no room.
void fillBacklog(const struct sockaddr_un &address)
{
    for (;;) {
        int own = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (own == -1)
            return;
        if (connect(own, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) != 0) {
            close(own);
            return;
        }
    }
}

// Serves one connection until the daemon closes it, or until it hangs up
// itself (then true).
bool serve(int client, const Behaviour &behaviour, long *answered, long *received)
{
    char frame[frameSize];
    int got = 0;
    long answeredHere = 0;
    for (;;) {
        if (answeredHere == behaviour.hangsUpAfter)
            return true;
        ssize_t count = read(client, frame + got, frameSize - got);
        if (count <= 0)
            return false;
        got += static_cast<int>(count);
        if (got < frameSize)
            continue;
        got = 0;
        if (++*received == behaviour.skips)
            continue;
        if (behaviour.answers >= 0 && *answered >= behaviour.answers)
            continue;
        ++*answered;
        char answer[frameSize];
        for (int i = 0; i < frameSize; ++i)
            answer[i] = static_cast<char>(~frame[frameSize - 1 - i]);
        if (*answered == 1 && behaviour.firstAnswerAfterMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.firstAnswerAfterMs));
        if (*answered == 1 && behaviour.firstAnswerHeld)
            waitForMore(client);
        const bool dies = behaviour.diesAfter >= 0 && *answered > behaviour.diesAfter;
        const int first = behaviour.pieces == 2 || dies ? 40 : frameSize;
        if (!sendAll(client, answer, first))
            return false;
        if (dies)
            _exit(0);
        if (first < frameSize) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!sendAll(client, answer + first, frameSize - first))
                return false;
        }
        ++answeredHere;
    }
}

} // namespace

int main()
{
    alarm(lifetimeS);
    const Behaviour behaviour = readBehaviour();
    recordEnvironment();
    std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.listenAfterMs));

    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    unlink(socketPath.c_str());
    if (listener == -1 || bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(listener, behaviour.backlogFull ? 0 : 4) != 0) {
        std::perror("qt-dab stand-in: listen");
        return 1;
    }
    if (behaviour.backlogFull) {
        fillBacklog(address);
        for (;;)
            pause();
    }
    long answered = 0;
    long received = 0;
    for (;;) {
        int client = accept(listener, nullptr, nullptr);
        if (client == -1) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        const bool hungUp = serve(client, behaviour, &answered, &received);
        close(client);
        if (hungUp)
            std::ofstream(home + "/hung-up") << "\n";
        if (behaviour.acceptsOnce)
            for (;;)
                pause();
    }
}
