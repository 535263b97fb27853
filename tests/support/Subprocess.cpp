/*
 * Runs a program as a child process whose output goes to files in a temporary folder and whose
 * standard input is a pipe held by the parent. The constructor forks and execs; running() polls
 * waitpid and is the one place that reaps the child and records its status, so wait(), signal()
 * and the destructor depend on it. WaitForLine and RunProgram build on these by polling the output
 * files or waiting for the end.
 */
#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace olmar::test {

Subprocess::Subprocess(const std::vector<std::string>& argv, const Options& options) {
    int inPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string outPath = mDir.file("stdout"), errPath = mDir.file("stderr");

    // Build everything the child needs before fork: only async-signal-safe
    // calls are made between fork and exec.
    std::vector<std::string> envStrings;
    // An inherited variable that the options also set is dropped here, so the two values cannot
    // both reach the child: for PATH=/bin the key compared is PATH.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        if (!options.env.count(key)) envStrings.push_back(entry);
    }
    for (auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    mPid = fork();
    if (mPid < 0) throw std::runtime_error("fork failed");
    if (mPid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // dup2 clears close-on-exec on the copy, so descriptor 0 survives exec while both original
        // pipe ends close. A write end left open in the child would keep it from seeing end of
        // input.
        dup2(inPipe[0], 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(126);
        // In a process group of its own, the child is not hit by a Ctrl-C meant for the test's
        // group.
        setpgid(0, 0);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    mStdin = inPipe[1];
    if (!options.stdinText.empty()) writeStdin(options.stdinText);
    if (!options.keepStdinOpen) closeStdin();
}

Subprocess::~Subprocess() {
    closeStdin();
    if (running()) {
        signal(SIGTERM);
        if (wait(std::chrono::seconds(5)) == -1) {
            signal(SIGKILL);
            wait(std::chrono::seconds(5));
        }
    }
}

bool Subprocess::running() {
    if (mReaped) return false;
    int status;
    pid_t r = waitpid(mPid, &status, WNOHANG);
    if (r == mPid) {
        mReaped = true;
        // Exit status 3 is kept as 3; death by SIGKILL (9) becomes 137.
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void Subprocess::signal(int sig) {
    // Once the child is reaped, its pid may belong to another process.
    if (!mReaped) kill(mPid, sig);
}

void Subprocess::writeStdin(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0 && mStdin >= 0) {
        ssize_t n = write(mStdin, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= size_t(n);
    }
}

void Subprocess::closeStdin() {
    if (mStdin >= 0) close(mStdin);
    mStdin = -1;
}

int Subprocess::wait(std::chrono::milliseconds timeout) {
    WaitUntil([&] { return !running(); }, timeout, std::chrono::milliseconds(5));
    return mReaped ? mStatus : -1;
}

int Subprocess::terminate(std::chrono::milliseconds timeout) {
    signal(SIGTERM);
    return wait(timeout);
}

std::string Subprocess::stdoutText() const { return ReadFile(mDir.path() + "/stdout"); }
std::string Subprocess::stdoutText(size_t from) const { return ReadFile(mDir.path() + "/stdout", from); }
std::string Subprocess::stderrText() const { return ReadFile(mDir.path() + "/stderr"); }

bool WaitForLine(Subprocess& process, const std::string& line, std::chrono::milliseconds timeout, Stream stream) {
    auto text = [&] { return stream == Stream::kOut ? process.stdoutText() : process.stderrText(); };
    // An early exit ends the polling too, hence the second check: a process that printed the line
    // but has already ended gives false.
    return WaitUntil([&] { return text().find(line) != std::string::npos || !process.running(); }, timeout) &&
           process.running();
}

bool WaitForMonitor(Subprocess& monitor) {
    return WaitForLine(monitor, "olmar-sim: monitoring", std::chrono::seconds(30), Stream::kErr);
}

int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err,
               const Subprocess::Options& options, std::chrono::milliseconds timeout) {
    Subprocess p(argv, options);
    int status = p.wait(timeout);
    // The caller still gets -1 after the kill; the second wait lets the child end before its
    // output is read.
    if (status == -1) {
        p.signal(SIGKILL);
        p.wait();
    }
    if (out) *out = p.stdoutText();
    if (err) *err = p.stderrText();
    return status;
}

}  // namespace olmar::test
