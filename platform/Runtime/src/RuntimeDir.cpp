#include "OlmarRuntime.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace olmar {

namespace {

bool UsableDir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // A folder someone else owns, or that others may write to, could hold a
    // socket planted by them: refuse it rather than talk through it.
    if (st.st_uid != geteuid()) return false;
    if ((st.st_mode & 0077) != 0) return false;
    return true;
}

}  // namespace

std::string RuntimeDir() {
    std::string dir;
    if (const char* over = getenv("OLMAR_RUNTIME_DIR"); over && *over) {
        dir = over;
    } else if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        dir = std::string(xdg) + "/olmar";
    } else {
        dir = "/tmp/olmar-" + std::to_string(geteuid());
    }
    return UsableDir(dir) ? dir : std::string();
}

std::string RuntimePath(const char* name) {
    std::string dir = RuntimeDir();
    if (dir.empty()) return dir;
    return dir + "/" + name;
}

}  // namespace olmar
