// What the fuzz targets share: FUZZ_CHECK, an invariant of a target (when it
// does not hold, the input is a finding, so the process stops where libFuzzer
// or the replay test sees it), and a folder and files for inputs that are
// read from a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// A folder of the target's own under /tmp, made once for the whole run.
inline const std::string& FuzzFolder() {
    static const std::string dir = [] {
        char name[] = "/tmp/olmar-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(name) != nullptr);
        return std::string(name);
    }();
    return dir;
}

// The input as the whole of a file.
inline void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += size_t(n);
    }
    close(fd);
}
