// Opens folders and files one name at a time through descriptors, checking
// each on the descriptor it was opened as (TrustedOpen.h).
#include "TrustedOpen.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olmar::midi {

void Descriptor::Reset() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

namespace {

// As the kernel bounds the links of one path.
constexpr int kMaxLinks = 40;

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::deque<std::string> Names(const std::string& path) {
    std::deque<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) names.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return names;
}

// Why what st describes cannot be trusted, or empty. onTheWay: a folder
// passed through, not the one asked for, which may be sticky and open to all.
std::string Untrusted(const struct stat& st, const std::string& path, bool onTheWay) {
    const uid_t me = geteuid();
    if (st.st_uid != 0 && st.st_uid != me)
        return path + (S_ISLNK(st.st_mode) ? " is a link that belongs" : " belongs") + " to another user (uid " +
               std::to_string(st.st_uid) + ")";
    if (S_ISLNK(st.st_mode)) return {};  // who may replace a link is its folder's matter
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(onTheWay && sticky))
        return path + " is writable by " + ((st.st_mode & S_IWOTH) ? "others" : "its group");
    return {};
}

// The deepest reason is the one told, as a walk up from the end finds it.
void Note(std::string* untrusted, std::string why) {
    if (!why.empty()) *untrusted = std::move(why);
}

TrustedFolder Failed(TrustedFolder at, const std::string& path, int error) {
    at.fd.Reset();
    at.path = path;
    at.error = path + " cannot be examined: " + std::strerror(error);
    return at;
}

TrustedFolder Root() {
    TrustedFolder root;
    root.path = "/";
    root.fd = Descriptor(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!root.fd.valid() || fstat(root.fd.get(), &st) != 0) {
        const int error = errno;
        return Failed(std::move(root), "/", error);
    }
    Note(&root.untrusted, Untrusted(st, "/", true));
    return root;
}

// Follows `names` from `at`, a folder at a time; a link owned by root or
// this user is read and its target walked in its place.
TrustedFolder Walk(TrustedFolder at, std::deque<std::string> names) {
    int links = 0;
    while (at.fd.valid() && !names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // The way back up is walked again from /: it holds no link.
            const size_t slash = at.path.find_last_of('/');
            std::string untrusted = at.untrusted;
            at = Walk(Root(), Names(at.path.substr(0, slash)));
            if (at.untrusted.empty()) at.untrusted = std::move(untrusted);
            continue;
        }
        const std::string path = Join(at.path, name);
        Descriptor next(openat(at.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next.valid() || fstat(next.get(), &st) != 0) return Failed(std::move(at), path, errno);
        Note(&at.untrusted, Untrusted(st, path, true));
        if (S_ISDIR(st.st_mode)) {
            at.fd = std::move(next);
            at.path = path;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) return Failed(std::move(at), path, ENOTDIR);
        char target[PATH_MAX];
        const ssize_t length = readlinkat(next.get(), "", target, sizeof target);
        if (++links > kMaxLinks || length <= 0 || size_t(length) >= sizeof target)
            return Failed(std::move(at), path, links > kMaxLinks ? ELOOP : errno);
        std::deque<std::string> more = Names(std::string(target, size_t(length)));
        names.insert(names.begin(), more.begin(), more.end());
        if (target[0] == '/') {
            std::string untrusted = at.untrusted;
            at = Root();
            Note(&at.untrusted, untrusted);
        }
    }
    // The folder asked for itself: no sticky exception.
    struct stat st {};
    if (at.fd.valid() && fstat(at.fd.get(), &st) == 0) Note(&at.untrusted, Untrusted(st, at.path, false));
    return at;
}

}  // namespace

TrustedFolder OpenTrustedFolder(const std::string& path) {
    std::string absolute = path;
    if (path.empty() || path[0] != '/') {
        char here[PATH_MAX];
        if (!getcwd(here, sizeof here)) return Failed({}, path, errno);
        absolute = Join(here, path);
    }
    return Walk(Root(), Names(absolute));
}

TrustedFolder OpenTrustedFolder(const TrustedFolder& from, const std::string& name) {
    TrustedFolder at;
    at.fd = Descriptor(fcntl(from.fd.get(), F_DUPFD_CLOEXEC, 0));
    at.path = from.path;
    at.untrusted = from.untrusted;
    if (!at.fd.valid()) return Failed(std::move(at), Join(from.path, name), errno);
    return Walk(std::move(at), Names(name));
}

TrustedFolder OpenInside(const TrustedFolder& in, const std::string& name) {
    TrustedFolder inside;
    inside.path = Join(in.path, name);
    inside.fd = Descriptor(openat(in.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    const std::string path = inside.path;
    if (!inside.fd.valid() || fstat(inside.fd.get(), &st) != 0) return Failed(std::move(inside), path, errno);
    if (!S_ISDIR(st.st_mode)) return Failed(std::move(inside), path, ENOTDIR);
    Note(&inside.untrusted, Untrusted(st, inside.path, false));
    return inside;
}

Descriptor OpenTrustedFile(const TrustedFolder& in, const std::string& name, std::string* why) {
    const std::string path = Join(in.path, name);
    // Looked at before it is opened, so that opening has no effect of its
    // own (a device, a pipe); then again on what was opened.
    struct stat st {};
    if (fstatat(in.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = errno == ENOENT ? "cannot be found" : std::string("cannot be read: ") + std::strerror(errno);
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        *why = "is a link";
        return {};
    }
    Descriptor file;
    if (S_ISREG(st.st_mode))
        file = Descriptor(openat(in.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (S_ISREG(st.st_mode) && (!file.valid() || fstat(file.get(), &st) != 0)) {
        *why = std::string("cannot be read: ") + std::strerror(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "is not a regular file";
        return {};
    }
    if (const std::string untrusted = Untrusted(st, path, false); !untrusted.empty()) {
        *why = "not trusted: " + untrusted;
        return {};
    }
    return file;
}

}  // namespace olmar::midi
