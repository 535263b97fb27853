// The tools' messages and exit statuses (OlmarTool.h).
#include "OlmarTool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace olmar::tool {

namespace {
const char* gProgram = "olmar";
}

// Keeps the pointer, not a copy, so the text must outlive every later message.
void SetProgram(const char* name) { gProgram = name; }
const char* Program() { return gProgram; }

void Say(const std::string& message) {
    const std::string prefix = std::string(gProgram) + ": ";
    std::string out;
    // A newline at the end adds no extra line, since pos then reaches the size; an empty line in
    // the middle gets the bare prefix.
    for (size_t pos = 0; pos < message.size();) {
        size_t end = message.find('\n', pos);
        if (end == std::string::npos) end = message.size();
        const std::string line = message.substr(pos, end - pos);
        out += (line.rfind(prefix, 0) == 0 ? "" : prefix) + line + "\n";
        pos = end + 1;
    }
    // The loop above does not run for an empty message.
    if (message.empty()) out = prefix + "\n";
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

int Fail(int status, const std::string& message) {
    Say(message);
    return status;
}

bool FlushOutput(int* status) {
    // ferror also catches an earlier failed write that this flush, with nothing left to send,
    // would not report. *status is set only on failure.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    if (errno == EPIPE) {
        *status = kDone;
    } else {
        Say(std::string("cannot write to standard output: ") + std::strerror(errno));
        *status = kRefused;
    }
    return false;
}

}  // namespace olmar::tool
