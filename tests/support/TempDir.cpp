/*
 * Gives the tests temporary folders, whole-file reads and writes, and a polling wait timed on the
 * steady clock.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace olmar::test {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/olmar-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    mPath = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With an error code passed, a failed removal is ignored instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(mPath, ec);
}

std::string BinPath(const std::string& program) { return std::string(OLMAR_BINARY_DIR) + "/bin/" + program; }

std::string ReadFile(const std::string& path, size_t from) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(from));
    // A file that cannot be opened reads as an empty string.
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(step);
    }
}

}  // namespace olmar::test
