// Reading property lists that come from outside (the saved setup, a driver
// bundle's Info.plist): the text is checked before libplist sees it, since
// its parsers recurse once per level of nesting, and strings are read with
// their length, since a string holding NUL trips libplist's own checks.
#pragma once

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace olmar::midi::plist {

struct Deleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using Owned = std::unique_ptr<void, Deleter>;

// A string node's text; false for another type or for text that holds NUL.
inline bool StringOf(plist_t node, std::string* out) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return false;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text) {
        out->clear();
        return length == 0;
    }
    if (std::memchr(text, '\0', length)) return false;
    out->assign(text, length);
    return true;
}

// Calls visit(key, value) for each item of a dictionary, in its order (a
// key libplist has none for comes as "").
template <typename Visit>
void ForEachItem(plist_t dict, Visit visit) {
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, &key, &value);
        if (!value) {
            free(key);
            break;
        }
        const std::string name = key ? key : "";
        free(key);
        visit(name, value);
    }
    free(iter);
}

namespace detail {

inline bool StartsWith(const std::string& text, size_t at, const char* what) {
    return text.compare(at, std::strlen(what), what) == 0;
}

// The deepest nesting of <array> and <dict> in XML text; comments, CDATA
// and declarations are passed over. Counting stops past `limit`.
inline size_t XmlDepth(const std::string& text, size_t limit) {
    size_t depth = 0, deepest = 0;
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        auto skipTo = [&](const char* end) {
            const size_t found = text.find(end, at);
            at = found == std::string::npos ? text.size() : found;
        };
        if (StartsWith(text, at, "<!--")) {
            skipTo("-->");
            continue;
        }
        if (StartsWith(text, at, "<![CDATA[")) {
            skipTo("]]>");
            continue;
        }
        const bool closing = at + 1 < text.size() && text[at + 1] == '/';
        size_t name = at + (closing ? 2 : 1);
        size_t end = name;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])))) ++end;
        if (text.compare(name, end - name, "array") != 0 && text.compare(name, end - name, "dict") != 0) continue;
        const size_t close = text.find('>', end);
        if (close == std::string::npos) break;
        const bool empty = text[close - 1] == '/';
        if (closing) {
            if (depth > 0) --depth;
        } else if (!empty) {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        }
        at = close;
    }
    return deepest;
}

inline uint64_t BigEndian(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | bytes[i];
    return value;
}

// The deepest nesting of containers in a binary list, found from its own
// object table without recursion; false when the table is malformed, holds
// a cycle, nests deeper than `limit` or has a string (a dictionary's key
// included) that holds NUL, which libplist's own checks trip over.
inline bool BinaryDepthWithin(const std::string& text, size_t limit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    if (size < 8 + 32) return false;
    const uint8_t* trailer = bytes + size - 32;
    const size_t offsetSize = trailer[6], refSize = trailer[7];
    const uint64_t count = BigEndian(trailer + 8, 8), top = BigEndian(trailer + 16, 8),
                   table = BigEndian(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 || top >= count ||
        table > size - 32 || count > (size - 32 - table) / offsetSize)
        return false;
    auto offsetOf = [&](uint64_t object) { return BigEndian(bytes + table + object * offsetSize, offsetSize); };
    // The references an object holds, if it is a container.
    auto children = [&](uint64_t object, uint64_t* first, uint64_t* n) {
        const uint64_t at = offsetOf(object);
        *n = 0;
        if (at >= table) return at < size;
        const uint8_t marker = bytes[at];
        const uint8_t kind = marker >> 4;
        const bool isString = kind == 0x5 || kind == 0x6;  // ASCII, UTF-16
        if (kind != 0xA && kind != 0xC && kind != 0xD && !isString) return true;
        uint64_t length = marker & 0x0F, start = at + 1;
        if (length == 0x0F) {
            if (start >= table || bytes[start] >> 4 != 0x1) return false;
            const size_t intSize = size_t(1) << (bytes[start] & 0x0F);
            if (intSize > 8 || start + 1 + intSize > table) return false;
            length = BigEndian(bytes + start + 1, intSize);
            start += 1 + intSize;
        }
        if (isString) {
            const uint64_t unit = kind == 0x6 ? 2 : 1;
            if (length > (table - start) / unit) return false;
            for (uint64_t i = 0; i < length; ++i)
                if (bytes[start + i * unit] == 0 && (unit == 1 || bytes[start + i * unit + 1] == 0)) return false;
            return true;
        }
        if (kind == 0xD) {
            if (length > table) return false;
            length *= 2;
        }
        if (length > (table - start) / refSize) return false;
        *first = start;
        *n = length;
        return true;
    };
    // Depth first with an explicit stack; each object is entered once.
    std::vector<uint8_t> state(count, 0);  // 0 not seen, 1 on the stack, 2 done
    struct Frame {
        uint64_t object, first, n, next;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint64_t object) {
        if (object >= count || state[object] == 1) return false;
        if (state[object] == 2) return true;
        Frame frame{object, 0, 0, 0};
        if (!children(object, &frame.first, &frame.n)) return false;
        state[object] = 1;
        stack.push_back(frame);
        return stack.size() <= limit + 1;
    };
    if (!enter(top)) return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.n) {
            state[frame.object] = 2;
            stack.pop_back();
            continue;
        }
        const uint64_t child = BigEndian(bytes + frame.first + frame.next++ * refSize, refSize);
        if (!enter(child)) return false;
    }
    return true;
}

}  // namespace detail

// Parses text of at most maxSize bytes whose arrays and dictionaries nest
// at most maxDepth deep; null with *error saying why otherwise.
inline Owned Parse(const std::string& text, size_t maxSize, size_t maxDepth, std::string* error) {
    if (text.empty()) {
        *error = "it is empty";
        return nullptr;
    }
    if (text.size() > maxSize) {
        *error = "it is larger than " + std::to_string(maxSize) + " bytes";
        return nullptr;
    }
    const std::string tooDeep = "its arrays and dictionaries nest deeper than " + std::to_string(maxDepth) + " levels";
    if (detail::StartsWith(text, 0, "bplist00")) {
        if (!detail::BinaryDepthWithin(text, maxDepth)) {
            *error = "its binary object table is malformed or " + tooDeep;
            return nullptr;
        }
    } else {
        if (std::memchr(text.data(), '\0', text.size())) {
            *error = "it holds a NUL byte";
            return nullptr;
        }
        if (detail::XmlDepth(text, maxDepth) > maxDepth) {
            *error = tooDeep;
            return nullptr;
        }
    }
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
    if (!root) *error = "it is not a property list";
    return Owned(root);
}

}  // namespace olmar::midi::plist
