// olmar-sim's sessions as a client reaches them over iokit.sock, descriptors
// and doorbells included. The input is records, each [control, length (two
// bytes, little-endian), bytes]: the bytes go as one packet, on the
// session's socket or (control bit 3) on the last doorbell the session was
// given, with (control bits 0-2) that many descriptors of one kind (bits
// 4-5) along. After each input the server still answers a control request
// on another socket, the descriptors of this process it did not make are
// untouched, and once the session has gone the process holds what it held
// before: nothing taken in, nothing closed twice, nothing left open.
#include "../FuzzCheck.h"
#include "OlmarDescriptors.h"
#include "Server.h"

#include <dirent.h>
#include <string>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

using namespace olmar;

namespace {

// This process's close-on-exec descriptors, one a line with what each is, to
// say what changed when a check fails. Every one the server or this target
// makes is close-on-exec; libFuzzer's own (its symbolizer's pipes, made when
// it reports new coverage) are not.
std::string OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    FUZZ_CHECK(dir != nullptr);
    std::vector<int> fds;
    while (dirent* e = readdir(dir)) {
        const int fd = atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != dirfd(dir) && (fcntl(fd, F_GETFD) & FD_CLOEXEC)) fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (int fd : fds) {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) target[0] = '?';
        text += std::to_string(fd) + " " + target + "\n";
    }
    return text;
}

struct Fixture {
    sim::Server server;
    int signals[2] = {-1, -1};  // a pipe that never fires, for the signal descriptor
    int sentinels[4] = {-1, -1, -1, -1};  // must stay open and ours
    std::string baseline;

    Fixture() {
        setenv("OLMAR_RUNTIME_DIR", FuzzFolder().c_str(), 1);
        sim::ServerOptions options;
        options.units = {{2, 2}};
        std::string error;
        FUZZ_CHECK(server.Start(options, &error));
        FUZZ_CHECK(pipe2(signals, O_CLOEXEC) == 0);
        for (int& s : sentinels) s = open("/dev/null", O_RDONLY | O_CLOEXEC);
        baseline = OpenDescriptors();
    }

    void Turns(int n) {
        for (int i = 0; i < n; ++i) FUZZ_CHECK(server.Turn(signals[0], false));
    }
};

// Descriptors of one kind, to send along.
std::vector<int> Descriptors(int count, int kind) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = -1;
        if (kind == 0) fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (kind == 1) fd = eventfd(0, EFD_CLOEXEC);
        if (kind == 2) {
            int p[2];
            if (pipe2(p, O_CLOEXEC) == 0) {
                close(p[1]);
                fd = p[0];
            }
        }
        if (kind == 3) fd = memfd_create("olmar-fuzz", MFD_CLOEXEC);
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

void SendWith(int socket, const uint8_t* bytes, size_t size, const std::vector<int>& fds) {
    iovec iov{const_cast<uint8_t*>(bytes), size};
    olmar::SendWithDescriptors(socket, &iov, 1, fds.data(), fds.size(), MSG_DONTWAIT);
}

// What came back on the session's socket: doorbells kept, other descriptors closed.
void TakeReplies(int socket, std::vector<int>* doorbells) {
    std::vector<uint8_t> packet;
    for (;;) {
        int fd = -1;
        const long n = iokit::ReceivePacket(socket, &packet, &fd, 0);
        if (fd >= 0) {
            struct stat st {};
            if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
                doorbells->push_back(fd);
            else
                close(fd);
        }
        if (n == 0 || (n < 0 && errno != EMSGSIZE && errno != EBADMSG)) return;
    }
}

// What olmar-sim says on a doorbell (its armings), read and let go.
void Drain(int doorbell) {
    std::vector<uint8_t> packet;
    for (;;) {
        const long n = iokit::ReceivePacket(doorbell, &packet, nullptr, 0);
        if (n == 0 || (n < 0 && errno != EMSGSIZE && errno != EBADMSG)) return;
    }
}

void CheckAnswers(Fixture& f) {
    const int fd = iokit::ConnectToRegistry();
    FUZZ_CHECK(fd >= 0);
    iokit::Writer w(iokit::kMsgControl, 9);
    w.u32(1);
    w.str("status");
    FUZZ_CHECK(iokit::SendPacket(fd, w.data()));
    // A long answer comes in pieces; the one of type kMsgControl is the last.
    bool answered = false;
    for (int i = 0; i < 1000 && !answered; ++i) {
        f.Turns(1);
        std::vector<uint8_t> reply;
        while (!answered && iokit::ReceivePacket(fd, &reply, nullptr, 0) > 0)
            answered = iokit::Reader(reply.data(), reply.size()).header().type == iokit::kMsgControl;
    }
    FUZZ_CHECK(answered);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    const int socket = iokit::ConnectToRegistry();
    FUZZ_CHECK(socket >= 0);
    std::vector<int> doorbells;
    for (size_t at = 0; at + 3 <= size && at < 65536;) {
        const uint8_t control = data[at];
        const size_t length = std::min<size_t>(data[at + 1] | size_t(data[at + 2]) << 8, size - at - 3);
        const std::vector<int> fds = Descriptors(control & 7, (control >> 4) & 3);
        const int to = (control & 8) && !doorbells.empty() ? doorbells.back() : socket;
        SendWith(to, data + at + 3, length, fds);
        for (int fd : fds) close(fd);
        at += 3 + length;
        f.Turns(2);
        TakeReplies(socket, &doorbells);
        for (int d : doorbells) Drain(d);
    }
    CheckAnswers(f);
    for (int d : doorbells) close(d);
    close(socket);
    for (int i = 0; i < 100 && OpenDescriptors() != f.baseline; ++i) f.Turns(1);
    if (OpenDescriptors() != f.baseline)
        fprintf(stderr, "descriptors before:\n%safter:\n%s", f.baseline.c_str(), OpenDescriptors().c_str());
    FUZZ_CHECK(OpenDescriptors() == f.baseline);
    for (int s : f.sentinels) FUZZ_CHECK(fcntl(s, F_GETFD) == FD_CLOEXEC);
    return 0;
}
