// A packet sent as a hostile peer sends it: any bytes, with any number of
// descriptors beside them (SCM_RIGHTS), for the tests and fuzz targets that
// play one. The product's own sends pass one descriptor at most, through
// their wire's helper.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstring>
#include <vector>

namespace olmar::test {

// sendmsg's result.
inline ssize_t SendWithDescriptors(int socket, const void* bytes, size_t size, const std::vector<int>& fds, int flags) {
    iovec iov{const_cast<void*>(bytes), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(socket, &msg, flags);
}

}  // namespace olmar::test
