// The prefix a program runs from: its executable's folder less the layout's
// bin folder, found through /proc/self/exe.
#include "OlmarInstall.h"

#include <climits>
#include <unistd.h>

namespace olmar {

namespace {

std::string WithoutTrailingSlash(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string InstallPrefix() {
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length > 0) {
        const std::string path(exe, static_cast<size_t>(length));
        const std::string folder = path.substr(0, path.rfind('/'));
        const std::string bin = std::string("/") + install::kBinDir;
        if (folder.size() >= bin.size() && folder.compare(folder.size() - bin.size(), bin.size(), bin) == 0)
            return folder.substr(0, folder.size() - bin.size());
    }
    return WithoutTrailingSlash(install::kPrefix);
}

std::string InstalledPath(const char* relative) { return InstallPrefix() + "/" + relative; }

}  // namespace olmar
