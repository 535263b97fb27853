/*
 * Turns command-line words into bytes, or into options and operands, and gives a reason in *error
 * for each refusal. ParseHexBytes cuts its words at blanks and passes each piece to ParseHexWord.
 * ParseOptions walks the arguments once and hands single-dash letters to ShortOption; both move
 * the same index, so a value taken from the next argument is not read again as an option. Hex
 * output is appended only on success, whereas option output is reset first and may be partly
 * filled after a failure.
 */
#include "OlmarParse.h"

namespace olmar {

bool ParseHexWord(std::string_view word, std::vector<uint8_t>* out, std::string* error) {
    const std::string why = "malformed hex \"" + std::string(word) + "\": bytes are pairs of hex digits";
    if (word.empty() || word.size() % 2 != 0) {
        *error = why;
        return false;
    }
    // Collected apart from *out, so a bad pair late in the word leaves the caller's bytes
    // untouched.
    std::vector<uint8_t> bytes;
    bytes.reserve(word.size() / 2);
    for (size_t i = 0; i < word.size(); i += 2) {
        const int high = HexDigit(word[i]), low = HexDigit(word[i + 1]);
        if (high < 0 || low < 0) {
            *error = why;
            return false;
        }
        // The first digit is the high half: "3C" gives 3 << 4 | 12, which is 60.
        bytes.push_back(uint8_t(high << 4 | low));
    }
    out->insert(out->end(), bytes.begin(), bytes.end());
    return true;
}

bool ParseHexBytes(const std::vector<std::string>& words, std::vector<uint8_t>* out, std::string* error) {
    std::vector<uint8_t> bytes;
    for (const std::string& text : words) {
        size_t at = 0;
        while (at < text.size()) {
            if (text[at] == ' ' || text[at] == '\t') {
                ++at;
                continue;
            }
            // A piece is never empty, since blanks were skipped above: "90 3C" yields [0, 2) and
            // [3, 5).
            size_t end = text.find_first_of(" \t", at);
            if (end == std::string::npos) end = text.size();
            if (!ParseHexWord(std::string_view(text).substr(at, end - at), &bytes, error)) return false;
            at = end;
        }
    }
    // Empty or all-blank words pass the loop without an error, so they end up here too.
    if (bytes.empty()) {
        *error = "no bytes: give them in hex, such as 90 3C 40";
        return false;
    }
    out->insert(out->end(), bytes.begin(), bytes.end());
    return true;
}

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "-l", "-l VALUE" or "-lVALUE" at args[*i]; false with a reason.
bool ShortOption(const std::vector<std::string>& args, size_t* i, const std::vector<OptionSpec>& specs,
                 ParsedOptions* out, std::string* error) {
    // The caller has checked that arg[1] is a letter, so a spec whose letter is 0 cannot match.
    const std::string& arg = args[*i];
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : specs)
        if (s.letter == arg[1]) spec = &s;
    if (!spec) {
        *error = "unknown option " + arg.substr(0, 2);
        return false;
    }
    if (!spec->takesValue) {
        if (arg.size() > 2) {
            *error = arg.substr(0, 2) + " takes no value";
            return false;
        }
        out->options.emplace_back(spec->name, "");
    } else if (arg.size() > 2) {
        // An equals sign is not a separator here: "-l=5" gives the value "=5".
        out->options.emplace_back(spec->name, arg.substr(2));
    } else if (*i + 1 < args.size()) {
        // Taken as it stands, even if it starts with a dash.
        out->options.emplace_back(spec->name, args[++*i]);
    } else {
        *error = arg + " needs a value";
        return false;
    }
    return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedOptions* out,
                  std::string* error) {
    *out = ParsedOptions{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            out->operands.insert(out->operands.end(), args.begin() + long(i) + 1, args.end());
            break;
        }
        if (arg.size() >= 2 && arg[0] == '-' && IsLetter(arg[1])) {
            if (!ShortOption(args, &i, specs, out, error)) return false;
            continue;
        }
        // Catches "-", an empty argument and "-5", which the letter test above let through.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            out->operands.push_back(arg);
            continue;
        }
        const size_t equals = arg.find('=');
        // In "--rate=48" equals is 6, so the name is the 4 characters from index 2.
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : specs)
            if (name == s.name) spec = &s;
        if (!spec) {
            *error = "unknown option --" + name;
            return false;
        }
        if (!spec->takesValue) {
            if (equals != std::string::npos) {
                *error = "--" + name + " takes no value";
                return false;
            }
            out->options.emplace_back(name, "");
        } else if (equals != std::string::npos) {
            // Only the first equals sign splits: "--name=a=b" gives "a=b", and "--name=" an empty
            // value.
            out->options.emplace_back(name, arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            out->options.emplace_back(name, args[++i]);
        } else {
            *error = "--" + name + " needs a value";
            return false;
        }
    }
    return true;
}

}  // namespace olmar
