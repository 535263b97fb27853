// The packets of the IOKit socket, and the one way each end sends and
// receives them.
#include "IOKitWire.h"

#include "OlmarClock.h"
#include "OlmarDescriptors.h"
#include "OlmarRuntime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace olmar::iokit {

// Packs messages into single packets, checks them on the way back in, and moves them over a Unix
// socket. A Writer starts with the header and appends raw fields; a Reader checks the header first
// and then takes the fields in the order they were written, since nothing in the packet names
// them. Both remember the first failure, so a caller can go through several fields and test ok()
// once. ConnectToRegistry yields a socket for SendPacket and ReceivePacket to use.
Writer::Writer(uint32_t type, uint32_t seq, int32_t result) {
    Header h{kMagic, type, seq, result};
    bytes(&h, sizeof h);
}

void Writer::u32(uint32_t v) { bytes(&v, sizeof v); }
void Writer::u64(uint64_t v) { bytes(&v, sizeof v); }

void Writer::bytes(const void* p, size_t n) {
    if (!mOk) return;
    // A field goes in whole or not at all, and after one refusal nothing more is added: with 16380
    // bytes held a u32 still fits, a u64 ends the message.
    if (mData.size() + n > kMaxMessage) {
        mOk = false;
        return;
    }
    const uint8_t* b = static_cast<const uint8_t*>(p);
    mData.insert(mData.end(), b, b + n);
}

void Writer::str(const std::string& s) {
    u32(uint32_t(s.size()));
    bytes(s.data(), s.size());
}

void Writer::dict(const Dictionary& d) {
    u32(uint32_t(d.size()));
    for (const auto& [key, value] : d) {
        str(key);
        str(value);
    }
}

Reader::Reader(const uint8_t* p, size_t n) : mData(p), mSize(n) {
    if (!take(&mHeader, sizeof mHeader) || mHeader.magic != kMagic) mOk = false;
}

bool Reader::take(void* out, size_t n) {
    // mPos never passes mSize, so the subtraction cannot wrap. In a 20-byte packet the header
    // leaves 4 bytes: one u32 fits, the next read finds 0 and fails for good.
    if (!mOk || mSize - mPos < n) return mOk = false;
    memcpy(out, mData + mPos, n);
    mPos += n;
    return true;
}

bool Reader::u32(uint32_t* v) { return take(v, sizeof *v); }
bool Reader::i32(int32_t* v) { return take(v, sizeof *v); }
bool Reader::u64(uint64_t* v) { return take(v, sizeof *v); }

bool Reader::bytes(const uint8_t** p, uint32_t* n, uint32_t max) {
    uint32_t len = 0;
    if (!u32(&len)) return false;
    // The length comes from the peer, so it is held against both max and the bytes left. The view
    // lasts only as long as the packet's buffer.
    if (len > max || mSize - mPos < len) return mOk = false;
    *p = mData + mPos;
    *n = len;
    mPos += len;
    return true;
}

bool Reader::str(std::string* s, uint32_t max) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (!bytes(&p, &n, max)) return false;
    s->assign(reinterpret_cast<const char*>(p), n);
    return true;
}

bool Reader::dict(Dictionary* d) {
    uint32_t count = 0;
    // The limit bounds the loop before any entry is read. A repeated key keeps its last value, and
    // a failure midway leaves the entries already read in *d.
    if (!u32(&count) || count > 64) return mOk = false;
    for (uint32_t i = 0; i < count; ++i) {
        std::string key, value;
        if (!str(&key) || !str(&value)) return false;
        (*d)[key] = value;
    }
    return true;
}

int ConnectToRegistry() {
    std::string path = olmar::RuntimePath(kSocketName);
    sockaddr_un addr{};
    // Strictly shorter than sun_path, because the copy below takes the terminating zero too.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking while connecting: a listener that stopped accepting (a
    // stopped olmar-sim) fills its backlog, and a blocking connect would then
    // wait for it without limit. EAGAIN says so; we try again for a while.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const uint64_t until = MonotonicNanos() + uint64_t(kReplyTimeoutMs) * 1000000u;
    int r;
    while ((r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
           (errno == EAGAIN || errno == EINTR) && MonotonicNanos() < until)
        SleepUntilNanos(MonotonicNanos() + 10000000u);
    if (r != 0 && errno == EAGAIN) errno = ETIMEDOUT;
    // The socket is handed out only in blocking mode again and after the peer check; errno is
    // saved because close may overwrite it.
    if (r != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || !olmar::PeerIsTrusted(fd)) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool SendPacket(int fd, const std::vector<uint8_t>& packet, int fdToPass) {
    iovec iov{const_cast<uint8_t*>(packet.data()), packet.size()};
    // A packet socket takes the whole packet or nothing; a full buffer gives false instead of a
    // wait.
    return olmar::SendWithDescriptors(fd, &iov, 1, &fdToPass, fdToPass >= 0 ? 1 : 0, MSG_DONTWAIT) ==
           ssize_t(packet.size());
}

long ReceivePacket(int fd, std::vector<uint8_t>* packet, int* fdReceived, int timeoutMs) {
    if (fdReceived) *fdReceived = -1;
    if (timeoutMs != 0) {
        pollfd p{fd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, timeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r == 0) errno = ETIMEDOUT;
        if (r <= 0) return -1;
    }
    // One byte over the limit, as ReceivePacketInto refuses a packet that fills its buffer: 16384
    // bytes pass in 16385.
    packet->resize(kMaxMessage + 1);
    const long n = ReceivePacketInto(fd, packet->data(), packet->size(), fdReceived);
    packet->resize(n > 0 ? size_t(n) : 0);
    return n;
}

long ReceivePacketInto(int fd, uint8_t* buffer, size_t capacity, int* fdReceived) {
    if (fdReceived) *fdReceived = -1;
    // Room for one descriptor, and only for a caller that takes one: what a
    // peer sends beyond that never stays in this process.
    int got = -1, flags = 0;
    ssize_t n;
    do {
        n = olmar::ReceiveWithDescriptor(fd, buffer, capacity, MSG_DONTWAIT, fdReceived ? 1 : 0, &got, &flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    int refused = 0;
    if (flags & MSG_CTRUNC)
        refused = EBADMSG;
    else if ((flags & MSG_TRUNC) || size_t(n) > kMaxMessage || size_t(n) >= capacity)
        refused = EMSGSIZE;
    // A packet of no bytes reads the same as end of stream.
    if (n == 0 || refused) {
        if (got >= 0) close(got);
        if (n == 0) return 0;
        errno = refused;
        return -1;
    }
    if (fdReceived) *fdReceived = got;
    return n;
}

}  // namespace olmar::iokit
