// What midiclient's commands take in besides their options: the port
// options, the files they read (standard input for "-"), and the sources'
// names for lines that say where a packet came from.
#include "Client.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace olmar::midi::client {

// Repeated port options all count and keep their command-line order; with none given the result is
// empty.
std::vector<std::string> Ports(const olmar::ParsedOptions& parsed) {
    std::vector<std::string> ports;
    for (const auto& [name, value] : parsed.options)
        if (name == kPortOption.name) ports.push_back(value);
    return ports;
}

std::string InputName(const std::string& path) { return path == "-" ? "standard input" : path; }

int ReadInput(const std::string& path, size_t limit, std::vector<uint8_t>* bytes) {
    const std::string name = InputName(path);
    // A "-" path borrows stdin, which this function doesn't own, so `done` closes only what fopen
    // opened.
    FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!file) return Fail(tool::kUsage, "cannot read " + name + ": " + std::strerror(errno));
    // Every exit after the open goes through here. The Fail argument is evaluated before the call,
    // so strerror reads errno before fclose can change it.
    auto done = [&](int status) {
        if (file != stdin) std::fclose(file);
        return status;
    };
    // fopen can open a folder for reading, so it is caught here by type. If fstat itself fails,
    // reading simply goes on.
    struct stat info {};
    if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode))
        return done(Fail(tool::kUsage, name + " is a folder, not a file"));
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        bytes->insert(bytes->end(), chunk, chunk + n);
        // Checked after the append: exactly `limit` bytes pass, one more fails, and on failure
        // `bytes` keeps what was read so far.
        if (bytes->size() > limit)
            return done(Fail(tool::kUsage, name + " is larger than " + std::to_string(limit) + " bytes"));
    }
    // fread gives 0 both at the end and on an error; only ferror tells them apart.
    if (std::ferror(file)) return done(Fail(tool::kUsage, "cannot read " + name + ": " + std::strerror(errno)));
    return done(tool::kDone);
}

// The JSON dump supplies the surrounding quotes and escapes; its replace handler substitutes
// invalid UTF-8 instead of throwing.
std::string Quoted(const std::string& name) {
    std::string out;
    // As list quotes it: DEL too, which JSON leaves as it is.
    for (const char c : nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        out += c == '\x7f' ? std::string("\\u007f") : std::string(1, c);
    return out;
}

namespace {

// The members of a JSON array, or none for anything else.
const nlohmann::json& Items(const nlohmann::json& object, const char* key) {
    // Static, because a reference to it is returned. The other result points into `object`, which
    // must outlive the caller's loop.
    static const nlohmann::json kNone = nlohmann::json::array();
    if (!object.is_object()) return kNone;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : kNone;
}

}  // namespace

std::map<int32_t, std::string> SourceNames() {
    std::map<int32_t, std::string> names;
    std::string error, text;
    const int fd = Connect(&error);
    if (fd < 0) return names;
    const std::string form = "json";
    const bool listed = wire::WriteFrame(fd, wire::kList, form.data(), form.size());
    char reply = 0;
    std::vector<uint8_t> body;
    if (listed && wire::ReadFrame(fd, &reply, &body, &error, wire::kMaxListReply) && reply == wire::kDone) {
        // With exceptions off, malformed JSON yields a discarded value, which Items treats as
        // having no devices.
        const nlohmann::json setup = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
        for (const auto& device : Items(setup, "devices"))
            for (const auto& entity : Items(device, "entities"))
                for (const auto& source : Items(entity, "sources")) {
                    // On a source that is no object, find returns end(), so it is skipped.
                    const auto id = source.find("uniqueID"), name = source.find("name");
                    if (id != source.end() && id->is_number_integer() && name != source.end() && name->is_string())
                        names[id->get<int32_t>()] = name->get<std::string>();
                }
    }
    close(fd);
    return names;
}

}  // namespace olmar::midi::client
