// The setup as clients see it: a tree for people, JSON for scripts, each
// device, port (entity) and endpoint numbered as names may give them.
#include "Model.h"
#include "OlmarParse.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace olmar::midi {

// Quotes a text as a JSON string, so that quotes, backslashes and line breaks in a name cannot
// disturb the layout of the tree. UTF-8 characters stay readable, and bytes that are not UTF-8
// become U+FFFD. DEL is a control character that JSON allows unescaped, so it is escaped here by
// hand.
std::string QuotedName(const std::string& text) {
    const std::string json = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (json.find('\x7f') == std::string::npos) return json;
    std::string out;
    // Going byte by byte cannot split a character, because the bytes of a multi-byte UTF-8
    // character are all 0x80 or above.
    for (const char c : json) {
        if (c == '\x7f')
            out += "\\u007f";
        else
            out += c;
    }
    return out;
}

namespace {

// Only strings are quoted, so the text "5" and the integer 5 look different in the tree.
std::string ValueText(const Value& value) {
    return value.isString ? QuotedName(value.text) : std::to_string(value.integer);
}

// ---- tree ----

void TreeProperties(const Object& object, const std::string& indent, std::string* out) {
    for (const auto& [key, value] : object.properties) {
        if (key == "name" || key == "offline") continue;  // already on the object's own line
        *out += indent + key + " = " + ValueText(value) + "\n";
    }
}

// One object's line: its kind, its number (an entity's as DEVICE:PORT), its
// name and unique ID, then its properties.
void TreeObject(Model& m, MIDIObjectRef ref, const char* label, const std::string& number, const std::string& indent,
                std::string* out) {
    // Needs a live reference and mLock held; the helpers in this part take the model as an
    // argument and do not lock it themselves.
    const Object& object = *m.Lookup(ref);
    *out +=
        indent + label + " " + number + " " + QuotedName(m.Name(ref)) + " uniqueID " + std::to_string(object.uniqueID);
    if (object.kind == Kind::Device) {
        *out += m.Offline(ref) ? " offline" : " online";
        if (!object.driver.empty()) *out += " driver " + object.driver;
    } else if (object.kind != Kind::Entity && m.Offline(ref) && !m.Offline(m.Lookup(object.parent)->parent)) {
        // An endpoint the unit lacks, on a device that is there.
        *out += " offline";
    }
    // Shown only when it is not zero, whereas the JSON form gives the count for every endpoint.
    if (const uint64_t dropped = m.mDropped.Load(ref)) *out += " dropped " + std::to_string(dropped);
    *out += "\n";
    TreeProperties(object, indent + "    ", out);
}

// ---- JSON ----

using Json = nlohmann::ordered_json;

// Holds all properties, including the name and offline entries that the tree leaves out of its
// property lines.
Json JsonProperties(const Object& object) {
    Json out = Json::object();
    for (const auto& [key, value] : object.properties)
        out[key] = value.isString ? Json(value.text) : Json(value.integer);
    return out;
}

// The number is the caller's running count, so numbering goes on from one entity to the next: if
// the first has two sources, they are 1 and 2, and the next entity's first source is 3.
Json JsonEndpoints(Model& m, const std::vector<MIDIObjectRef>& endpoints, size_t* number) {
    Json out = Json::array();
    for (MIDIObjectRef ref : endpoints) {
        const Object& object = *m.Lookup(ref);
        out.push_back(Json{{"number", ++*number},
                           {"name", m.Name(ref)},
                           {"uniqueID", object.uniqueID},
                           {"offline", m.Offline(ref)},
                           {"dropped", m.mDropped.Load(ref)},
                           {"properties", JsonProperties(object)}});
    }
    return out;
}

// A property that is missing or not a string gives an empty string, so the JSON keys filled from
// it are present for every device.
std::string Text(Model& m, MIDIObjectRef ref, const char* key) {
    const Value* value = m.Inherited(ref, key);
    return value && value->isString ? value->text : std::string();
}

// ---- the whole setup ----

std::string Tree() {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    std::string out;
    if (m.mSetup.empty()) return "(no devices)\n";
    // These three run through the whole setup, and sources and destinations are counted apart:
    // Source 1 and Destination 1 can both exist.
    size_t device = 0, sources = 0, destinations = 0;
    for (MIDIDeviceRef deviceRef : m.mSetup) {
        TreeObject(m, deviceRef, "Device", std::to_string(++device), "", &out);
        // Starts again for each device, which is why an entity's number needs the device in front:
        // the first entity of the second device is 2:1.
        size_t port = 0;
        for (MIDIEntityRef entityRef : m.Lookup(deviceRef)->entities) {
            TreeObject(m, entityRef, "Entity", std::to_string(device) + ":" + std::to_string(++port), "  ", &out);
            const Object& entity = *m.Lookup(entityRef);
            for (MIDIEndpointRef ref : entity.sources)
                TreeObject(m, ref, "Source", std::to_string(++sources), "    ", &out);
            for (MIDIEndpointRef ref : entity.destinations)
                TreeObject(m, ref, "Destination", std::to_string(++destinations), "    ", &out);
        }
    }
    return out;
}

std::string JSON() {
    // Held until the text is finished, so that it describes a single state of the setup. The mutex
    // is not recursive, so nothing called below may take it again.
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    // Without devices this stays an empty array, so scripts get the same shape where the tree
    // prints a line of words.
    Json devices = Json::array();
    size_t sources = 0, destinations = 0;
    for (MIDIDeviceRef deviceRef : m.mSetup) {
        const Object& device = *m.Lookup(deviceRef);
        Json entities = Json::array();
        for (MIDIEntityRef entityRef : device.entities) {
            const Object& entity = *m.Lookup(entityRef);
            // The size is read before the push, so the first entity gets port 1, matching the
            // count in the tree.
            entities.push_back(Json{{"port", entities.size() + 1},
                                    {"name", m.Name(entityRef)},
                                    {"uniqueID", entity.uniqueID},
                                    {"embedded", entity.embedded},
                                    {"properties", JsonProperties(entity)},
                                    {"sources", JsonEndpoints(m, entity.sources, &sources)},
                                    {"destinations", JsonEndpoints(m, entity.destinations, &destinations)}});
        }
        // The entities are moved into the device's entry; the next round starts with a fresh
        // array.
        devices.push_back(Json{{"number", devices.size() + 1},
                               {"name", m.Name(deviceRef)},
                               {"manufacturer", Text(m, deviceRef, "manufacturer")},
                               {"model", Text(m, deviceRef, "model")},
                               {"uniqueID", device.uniqueID},
                               {"offline", m.Offline(deviceRef)},
                               {"driver", device.driver},
                               {"properties", JsonProperties(device)},
                               {"entities", std::move(entities)}});
    }
    // Names may hold any bytes; ones that are not UTF-8 come out as U+FFFD.
    return Json{{"devices", std::move(devices)}}.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

}  // namespace olmar::midi

using olmar::midi::Model;

// Any form other than JSON gives the tree. Both functions return the text by value and have
// released the lock by the time it is handed out.
extern "C" char* OlmarMIDIHostFormatSetup(OlmarMIDISetupForm form) {
    return olmar::midi::HandOut(form == kOlmarMIDISetupJSON ? olmar::midi::JSON() : olmar::midi::Tree());
}

// Walks devices, entities and endpoints in the same order as the tree and the JSON, so the element
// at index i is the endpoint they number i + 1. A nonzero first argument selects sources, zero
// selects destinations. The count pointer must be valid.
extern "C" MIDIEndpointRef* OlmarMIDIHostCopySetupEndpoints(Boolean sources, ItemCount* count) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    std::vector<MIDIEndpointRef> all;
    for (MIDIDeviceRef deviceRef : m.mSetup) {
        for (MIDIEntityRef entityRef : m.Lookup(deviceRef)->entities) {
            const olmar::midi::Object& entity = *m.Lookup(entityRef);
            const auto& endpoints = sources ? entity.sources : entity.destinations;
            all.insert(all.end(), endpoints.begin(), endpoints.end());
        }
    }
    // The array comes from malloc and passes to the caller, who releases it with free. With no
    // endpoints, or if the allocation fails, the result is null and the count 0.
    auto* out = all.empty() ? nullptr : static_cast<MIDIEndpointRef*>(std::malloc(all.size() * sizeof all[0]));
    if (out) std::copy(all.begin(), all.end(), out);
    *count = out ? all.size() : 0;
    return out;
}
