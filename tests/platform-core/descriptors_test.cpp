// Descriptors beside a message: what a receiver keeps of those a peer sends,
// that none it did not make room for stays open, and that the IOKit wire
// refuses a message that came with more than its one.
#include "IOKitWire.h"
#include "OlmarDescriptors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

size_t OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    size_t n = 0;
    while (dir && readdir(dir)) ++n;
    if (dir) closedir(dir);
    return n;
}

ino_t Inode(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A pair of connected sockets of the given type, closed with the pair.
struct Pair {
    explicit Pair(int type) { socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd); }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
    int fd[2] = {-1, -1};
};

// Sends one byte with `count` memory files beside it (closed here once sent);
// their inodes, in order.
std::vector<ino_t> SendFiles(int socket, size_t count) {
    std::vector<int> files;
    std::vector<ino_t> inodes;
    for (size_t i = 0; i < count; ++i) {
        files.push_back(memfd_create("passed", MFD_CLOEXEC));
        inodes.push_back(Inode(files.back()));
    }
    char byte = 'x';
    iovec piece{&byte, 1};
    EXPECT_EQ(olmar::SendWithDescriptors(socket, &piece, 1, files.data(), files.size(), 0), 1);
    for (int fd : files) close(fd);
    return inodes;
}

}  // namespace

TEST(Descriptors, TheReceiverKeepsTheLastWithinItsRoomAndClosesTheRest) {
    struct Case {
        const char* what;
        size_t sent, room;
        int kept;  // which of those sent the receiver holds; -1: none
        bool truncated;
    };
    const Case cases[] = {
        {"none sent", 0, 1, -1, false},
        {"one into room for one", 1, 1, 0, false},
        {"two into room for one, which the buffer's rounding would fit", 2, 1, 0, true},
        {"one with no room", 1, 0, -1, true},
        {"three into room for four", 3, 4, 2, false},
        {"six into room for four", 6, 4, 3, true},
    };
    for (const Case& c : cases) {
        Pair pair(SOCK_STREAM);
        const size_t before = OpenDescriptors();
        const std::vector<ino_t> sent = SendFiles(pair.fd[0], c.sent);
        char byte = 0;
        int passed = -1, flags = 0;
        EXPECT_EQ(olmar::ReceiveWithDescriptor(pair.fd[1], &byte, 1, 0, c.room, &passed, &flags), 1) << c.what;
        EXPECT_EQ(byte, 'x') << c.what;
        EXPECT_EQ((flags & MSG_CTRUNC) != 0, c.truncated) << c.what;
        if (c.kept < 0) {
            EXPECT_EQ(passed, -1) << c.what;
        } else {
            EXPECT_EQ(Inode(passed), sent[size_t(c.kept)]) << c.what;
            EXPECT_TRUE(fcntl(passed, F_GETFD) & FD_CLOEXEC) << c.what;
            EXPECT_EQ(OpenDescriptors(), before + 1) << c.what << ": only the kept one is new";
            close(passed);
        }
        EXPECT_EQ(OpenDescriptors(), before) << c.what;
    }
}

TEST(Descriptors, MoreThanAMessageCarriesAreRefusedBeforeSending) {
    Pair pair(SOCK_STREAM);
    std::vector<int> many(olmar::kMaxPassedDescriptors + 1, pair.fd[0]);
    char byte = 'x';
    iovec piece{&byte, 1};
    errno = 0;
    EXPECT_EQ(olmar::SendWithDescriptors(pair.fd[0], &piece, 1, many.data(), many.size(), 0), -1);
    EXPECT_EQ(errno, EINVAL);
    int passed = -1, flags = 0;
    EXPECT_EQ(olmar::ReceiveWithDescriptor(pair.fd[1], &byte, 1, MSG_DONTWAIT, 1, &passed, &flags), -1)
        << "nothing went";
}

// A registry's packet carries at most one descriptor: one with two is
// refused whole, neither stays open, and the next packet reads cleanly.
TEST(Descriptors, AnIOKitPacketWithTwoIsRefusedAndLeavesNothingOpen) {
    Pair pair(SOCK_SEQPACKET);
    const size_t before = OpenDescriptors();
    SendFiles(pair.fd[0], 2);
    uint8_t buffer[64];
    int got = 0;
    errno = 0;
    EXPECT_EQ(olmar::iokit::ReceivePacketInto(pair.fd[1], buffer, sizeof buffer, &got), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(OpenDescriptors(), before);

    SendFiles(pair.fd[0], 0);
    EXPECT_EQ(olmar::iokit::ReceivePacketInto(pair.fd[1], buffer, sizeof buffer, &got), 1);
    EXPECT_EQ(got, -1);
}
