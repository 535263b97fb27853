// SCM_RIGHTS both ways, with control buffers on the stack: a send or a
// receive costs one system call and no allocation.
#include "OlmarDescriptors.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace olmar {

ssize_t SendWithDescriptors(int socket, const iovec* pieces, size_t pieceCount, const int* passed, size_t count,
                            int flags) {
    if (count > kMaxPassedDescriptors) {
        errno = EINVAL;
        return -1;
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = pieceCount;
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassedDescriptors * sizeof(int))];
    if (count > 0) {
        const size_t bytes = count * sizeof(int);
        std::memset(control, 0, CMSG_SPACE(bytes));
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(bytes);
        cmsghdr* item = CMSG_FIRSTHDR(&message);
        item->cmsg_level = SOL_SOCKET;
        item->cmsg_type = SCM_RIGHTS;
        item->cmsg_len = CMSG_LEN(bytes);
        std::memcpy(CMSG_DATA(item), passed, bytes);
    }
    ssize_t n;
    do n = sendmsg(socket, &message, flags | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

namespace {

// Keeps the newest of the first `room` descriptors; closes the rest. True
// when some went past the room.
bool SortPassed(msghdr* message, size_t room, int* passed) {
    size_t seen = 0;
    for (cmsghdr* item = CMSG_FIRSTHDR(message); item; item = CMSG_NXTHDR(message, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i, ++seen) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(item) + i * sizeof(int), sizeof fd);
            if (seen >= room) {
                close(fd);
                continue;
            }
            if (*passed >= 0) close(*passed);
            *passed = fd;
        }
    }
    return seen > room;
}

}  // namespace

ssize_t ReceiveWithDescriptor(int socket, void* into, size_t size, int flags, size_t room, int* passed,
                              int* messageFlags) {
    if (passed) *passed = -1;
    *messageFlags = 0;
    if (room > kMaxDescriptorRoom || (room > 0 && !passed)) {
        errno = EINVAL;
        return -1;
    }
    iovec piece{into, size};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    // The kernel fits as many as the buffer holds, which may be more than
    // the room asked (CMSG_SPACE rounds up): those are closed on arrival.
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxDescriptorRoom * sizeof(int))];
    if (room > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(room * sizeof(int));
    }
    const ssize_t n = recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) return n;
    *messageFlags = message.msg_flags;
    if (room > 0 && SortPassed(&message, room, passed)) *messageFlags |= MSG_CTRUNC;
    return n;
}

}  // namespace olmar
