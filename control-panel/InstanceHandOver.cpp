/*
 * Passes a second launch's command line to the running instance over a Unix stream socket. The
 * launching side connects, sends the joined arguments, shuts down its writing half and waits for
 * one answer byte. The running side reads up to the end of the stream, answers, then calls
 * anotherInstanceStarted. Both ends check PeerIsTrusted before exchanging data. gListener and
 * gListenerPath hold the listening state between AcceptInstanceHandOvers and
 * StopAcceptingInstanceHandOvers; -1 means not listening.
 */
#include "InstanceHandOver.h"

#include <OlmarRuntime.h>
#include <juce_events/juce_events.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace olmar {
namespace {

const char* const kSocketName = "olmar-control.sock";
// A command line longer than this is cut; the application ignores it anyway.
constexpr size_t kMaxCommandLine = 4096;
const char kAccepted = '1';

int gListener = -1;
std::string gListenerPath;

bool SocketAddress(sockaddr_un* address) {
    std::string path = RuntimePath(kSocketName);
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The path must fit sun_path with its terminating null: of the 108 bytes on Linux, 107
    // characters pass and 108 are refused.
    if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A peer that stalls must not hold up either side for long.
void SetTimeouts(int fd, int seconds) {
    timeval timeout = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// Skips argv[0] and quotes only arguments with a space, so the arguments a and b c become a "b c".
std::string JoinArguments(int argc, char* argv[]) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (!line.empty()) line += ' ';
        if (argument.find(' ') != std::string::npos)
            line += '"' + argument + '"';
        else
            line += argument;
    }
    return line;
}

void AcceptOne(int) {
    int peer = accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    if (!PeerIsTrusted(peer)) {
        close(peer);
        return;
    }
    SetTimeouts(peer, 2);
    std::string commandLine;
    char buffer[512];
    for (;;) {
        ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        // Cannot underflow, as the loop ends at the limit: with 4000 bytes held and 512 received,
        // 96 are appended.
        size_t room = kMaxCommandLine - commandLine.size();
        commandLine.append(buffer, std::min(size_t(n), room));
        if (commandLine.size() >= kMaxCommandLine) break;
    }
    // Answered before the application is called, so the waiting launch does not depend on the
    // window's work.
    send(peer, &kAccepted, 1, MSG_NOSIGNAL);
    close(peer);
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->anotherInstanceStarted(juce::String::fromUTF8(commandLine.data(), int(commandLine.size())));
}

}  // namespace

bool HandOverToRunningInstance(int argc, char* argv[]) {
    sockaddr_un address;
    if (!SocketAddress(&address)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool handedOver = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && PeerIsTrusted(fd)) {
        SetTimeouts(fd, 5);
        std::string line = JoinArguments(argc, argv);
        if (line.size() > kMaxCommandLine) line.resize(kMaxCommandLine);
        // The shutdown makes the peer's recv return 0 and ends its read loop; otherwise the peer
        // would answer only after its timeout.
        if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size()) && shutdown(fd, SHUT_WR) == 0) {
            char answer = 0;
            handedOver = recv(fd, &answer, 1, 0) == 1 && answer == kAccepted;
        }
    }
    close(fd);
    return handedOver;
}

void AcceptInstanceHandOvers() {
    if (gListener >= 0) return;
    sockaddr_un address;
    if (!SocketAddress(&address)) return;
    // Non-blocking, so that accept4 fails at once instead of stalling the message thread when no
    // connection is pending any more.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    // A socket left behind by an instance that did not end cleanly answers
    // nobody: this launch found no one there, so it takes the name over.
    unlink(address.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return;
    }
    gListener = fd;
    gListenerPath = address.sun_path;
    juce::LinuxEventLoop::registerFdCallback(gListener, AcceptOne);
}

void StopAcceptingInstanceHandOvers() {
    if (gListener < 0) return;
    // Unregistered while still open, because a closed descriptor's number can be reused for
    // another file.
    juce::LinuxEventLoop::unregisterFdCallback(gListener);
    close(gListener);
    gListener = -1;
    unlink(gListenerPath.c_str());
    gListenerPath.clear();
}

}  // namespace olmar
