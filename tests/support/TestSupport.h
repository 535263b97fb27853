// Helpers for tests that run the project's programs as real processes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace olmar::test {

// A folder under /tmp that is removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// A program in the build tree's bin folder.
std::string BinPath(const std::string& program);

// A child process whose standard output and error go to files, so that a
// test can read them at any time.
class Subprocess {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
        std::string stdinText;  // written to its standard input, which is then closed
        bool keepStdinOpen = false;  // leave standard input as a pipe the test writes to
        std::string workDir;
    };

    Subprocess(const std::vector<std::string>& argv, const Options& options);
    explicit Subprocess(const std::vector<std::string>& argv) : Subprocess(argv, Options{}) {}
    ~Subprocess();  // SIGTERM, then SIGKILL after 5 s, and wait
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return mPid; }
    bool running();
    void signal(int sig);
    void writeStdin(const std::string& text);
    void closeStdin();
    // The exit status (WEXITSTATUS), 128 + signal when killed, or -1 on time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGTERM and wait; the status as wait() gives it.
    int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string stdoutText() const;
    // What it wrote to standard output from byte `from` on, for a reader that keeps up with a long output.
    std::string stdoutText(size_t from) const;
    std::string stderrText() const;

private:
    TempDir mDir;
    pid_t mPid = -1;
    int mStdin = -1;
    int mStatus = -1;
    bool mReaped = false;
};

// Runs a program to its end and returns its exit status; output in *out / *err.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr, std::string* err = nullptr,
               const Subprocess::Options& options = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls until the predicate holds or the time is up; returns the predicate's last value.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Waits for a line on the process's standard output (or error); false when
// it ends first or the time is up.
enum class Stream { kOut, kErr };
bool WaitForLine(Subprocess& process, const std::string& line,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30), Stream stream = Stream::kOut);
// The notice `olmar-sim monitor` gives on standard error once its lines follow.
bool WaitForMonitor(Subprocess& monitor);

// jackd2 on its dummy back end as server NAME (the clients' JACK_DEFAULT_SERVER
// in OPTIONS), once jack_lsp reaches it; or the process that died trying.
// Tests run it without real-time scheduling; the benchmarks with it, where
// the system grants it.
std::unique_ptr<Subprocess> StartJackd(const std::string& name, int rate, int period,
                                       const Subprocess::Options& options, bool realtime = false);
// The JACK ports whose names begin with PREFIX, as jack_lsp lists them; none
// when it cannot reach a server.
std::set<std::string> ListJackPorts(const std::string& prefix, const Subprocess::Options& options);

std::string ReadFile(const std::string& path, size_t from = 0);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace olmar::test
