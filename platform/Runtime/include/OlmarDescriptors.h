// Descriptors beside a message on a Unix-domain socket (SCM_RIGHTS): one
// helper for each direction, for every stand-in that passes them. A peer's
// descriptors enter this process only as far as its receiver makes room.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

namespace olmar {

// The most descriptors one message carries (the kernel's own bound).
constexpr size_t kMaxPassedDescriptors = 253;
// The most a receiver makes room for.
constexpr size_t kMaxDescriptorRoom = 4;

// One sendmsg of the pieces with `count` descriptors beside them (none when
// 0), never raising SIGPIPE, again after EINTR: what sendmsg returned. Past
// kMaxPassedDescriptors: -1 with EINVAL, as the kernel would say.
ssize_t SendWithDescriptors(int socket, const iovec* pieces, size_t pieceCount, const int* passed, size_t count,
                            int flags);

// One recvmsg into `into`, with room beside the bytes for `room`
// descriptors (at most kMaxDescriptorRoom; passed may be null only when it
// is 0), taken close-on-exec. The last that came is the caller's in
// *passed (-1: none) and the others are closed; *messageFlags gets the
// message's flags, MSG_CTRUNC among them when more came than the room holds
// (those past it are closed too). A failed recvmsg reads no control data:
// what its buffer holds is not of this call. EINTR is left to the caller,
// which may have its own flag to look at first.
ssize_t ReceiveWithDescriptor(int socket, void* into, size_t size, int flags, size_t room, int* passed,
                              int* messageFlags);

}  // namespace olmar
