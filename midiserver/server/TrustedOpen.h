// Opening what midiserver trusts with code (the drivers folder, a bundle,
// its files) so that what is checked is what is read: every folder is
// opened from / one name at a time without the system following a link,
// each is checked on the descriptor it was opened as, and the next name is
// opened through that descriptor. A link on the way is followed only when
// root or this user owns it, and its target is walked the same way.
#pragma once

#include <string>

namespace olmar::midi {

// A descriptor, closed with its holder.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : mFd(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            mFd = other.Release();
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    int Release() {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }
    void Reset();

private:
    int mFd = -1;
};

// A folder as it was opened (O_PATH): where it lies, links resolved, and
// why it cannot be trusted with code, if it cannot.
struct TrustedFolder {
    Descriptor fd;  // invalid when it could not be opened (error says why)
    std::string path;
    std::string untrusted;  // empty when it and the way to it can be trusted
    std::string error;
};

// Opens `path` (absolute, or from the working folder) from /. The rule sshd
// and sudo apply to what they trust: no one but root and this user may own
// it, a folder on the way or a link followed, and no one else may write to
// them, or they could put their code in its place (a sticky folder on the
// way, as /tmp, excepted: nobody can move or remove what is not theirs in
// it). The walk goes on past a folder that cannot be trusted, so that what
// lies in it can be named; the first reason is kept.
TrustedFolder OpenTrustedFolder(const std::string& path);
// `name` (one name, which may be a link) in `from`, as above.
TrustedFolder OpenTrustedFolder(const TrustedFolder& from, const std::string& name);
// A folder of a bundle, `name` in `in`, which must not be a link.
TrustedFolder OpenInside(const TrustedFolder& in, const std::string& name);

// A regular file `name` in `in`, not a link, opened to be read and checked
// as a folder is; invalid with *why ("cannot be found", "is not a regular
// file", "is a link", or "not trusted: ...") otherwise.
Descriptor OpenTrustedFile(const TrustedFolder& in, const std::string& name, std::string* why);

}  // namespace olmar::midi
