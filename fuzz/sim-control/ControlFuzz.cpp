// olmar-sim's control commands as its server dispatches them, after the
// message has been taken apart: the input is commands one to a line, each
// an argument vector split at NUL bytes. Each input gets a fresh server
// with one unit attached; after the commands, the status report must still
// be one well-formed JSON document.
#include "../FuzzCheck.h"
#include "Server.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

using namespace olmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        char dir[] = "/tmp/olmar-control-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(dir) != nullptr);
        setenv("OLMAR_RUNTIME_DIR", dir, 1);
        return true;
    }();
    (void)ready;
    if (size > 16384) return 0;

    std::vector<std::vector<std::string>> commands(1, std::vector<std::string>(1));
    for (size_t i = 0; i < size && commands.size() <= 32; ++i) {
        if (data[i] == '\n')
            commands.emplace_back(1);
        else if (data[i] == 0)
            commands.back().emplace_back();
        else
            commands.back().back() += char(data[i]);
    }

    sim::Server server;
    sim::ServerOptions options;
    options.units = {{2, 2}};
    std::string error;
    FUZZ_CHECK(server.Start(options, &error));
    for (const auto& args : commands) {
        if (args.size() > 64) continue;  // the server refuses such a message before it gets here
        IOReturn result = kIOReturnSuccess;
        const std::string text = server.Command(args, &result);
        FUZZ_CHECK(!text.empty() && text.back() == '\n');
    }
    IOReturn result = kIOReturnSuccess;
    const std::string status = server.Command({"status"}, &result);
    FUZZ_CHECK(result == kIOReturnSuccess);
    FUZZ_CHECK(nlohmann::json::accept(status));
    return 0;
}
