// A running olmar-sim of the test's own, in a runtime folder of its own,
// with this process pointed at it through OLMAR_RUNTIME_DIR.
#pragma once

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace olmar::test {

// Holds a child simulator and the temporary folder that it shares with this process: the folder
// goes to the child through the options and to client code here through setenv. Construction never
// fails the test by itself, so callers check ready() before they rely on the child.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args = {}) {
        setenv("OLMAR_RUNTIME_DIR", mDir.path().c_str(), 1);
        start(args);
    }

    void start(std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {BinPath("olmar-sim"), "run"};
        argv.insert(argv.end(), args.begin(), args.end());
        Subprocess::Options options;
        options.env["OLMAR_RUNTIME_DIR"] = mDir.path();
        mProcess = std::make_unique<Subprocess>(argv, options);
        // An exit ends the wait as well as the ready line, so a child that dies early does not
        // cost the full 20 seconds.
        mReady = WaitUntil([&] { return mProcess->stdoutText().find("olmar-sim: ready") != std::string::npos ||
                                        !mProcess->running(); },
                           std::chrono::seconds(20));
        // Because an exit also ends the wait, the result counts only if the child is still
        // running.
        mReady = mReady && mProcess->running();
    }

    bool ready() const { return mReady; }
    Subprocess& process() { return *mProcess; }
    const std::string& runtimeDir() const { return mDir.path(); }
    std::string socketPath() const { return mDir.file("iokit.sock"); }

    // olmar-sim COMMAND...; the exit status, the output in *out.
    int command(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) {
        std::vector<std::string> argv = {BinPath("olmar-sim")};
        argv.insert(argv.end(), args.begin(), args.end());
        Subprocess::Options options;
        options.env["OLMAR_RUNTIME_DIR"] = mDir.path();
        return RunProgram(argv, out, err, options);
    }

    // For commands that a test cannot do without. The ASSERT returns from this function alone, so
    // the calling test carries on after a failure. args must not be empty, since args[0] names the
    // command in the message.
    void must(const std::vector<std::string>& args) {
        std::string out, err;
        ASSERT_EQ(command(args, &out, &err), 0) << args[0] << ": " << err;
    }

    nlohmann::json status() {
        std::string out;
        // A failed command gives a JSON null, not an exception.
        if (command({"status"}, &out) != 0) return nlohmann::json();
        return nlohmann::json::parse(out);
    }

private:
    // Declared before mProcess, so the folder is destroyed after the process handle.
    TempDir mDir;
    std::unique_ptr<Subprocess> mProcess;
    bool mReady = false;
};

// The bytes as the status report writes them: lower-case hex, no spaces.
inline std::string HexOf(const void* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<const uint8_t*>(p)[i];
        // High digit first: 0x5A gives 5 and then a.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace olmar::test
