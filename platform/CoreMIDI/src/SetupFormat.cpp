// The setup as clients see it: a tree for people, JSON for scripts, and
// endpoints found by unique ID or name.
#include "Model.h"
#include "OlmarParse.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace olmar::midi {

namespace {

// A name as a JSON string, for a terminal: control characters escaped, DEL
// too (JSON leaves it as it is), bytes that are not UTF-8 as U+FFFD.
std::string Quoted(const std::string& text) {
    const std::string json = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (json.find('\x7f') == std::string::npos) return json;
    std::string out;
    for (const char c : json) {
        if (c == '\x7f')
            out += "\\u007f";
        else
            out += c;
    }
    return out;
}

std::string ValueText(const Value& value) {
    return value.isString ? Quoted(value.text) : std::to_string(value.integer);
}

// ---- tree ----

void TreeProperties(const Object& object, const std::string& indent, std::string* out) {
    for (const auto& [key, value] : object.properties) {
        if (key == "name" || key == "offline") continue;  // already on the object's own line
        *out += indent + key + " = " + ValueText(value) + "\n";
    }
}

void TreeObject(Model& m, MIDIObjectRef ref, const char* label, const std::string& indent, std::string* out) {
    const Object& object = *m.Lookup(ref);
    *out += indent + label + " " + Quoted(m.Name(ref)) + " uniqueID " + std::to_string(object.uniqueID);
    if (object.kind == Kind::Device) {
        *out += m.Offline(ref) ? " offline" : " online";
        if (!object.driver.empty()) *out += " driver " + object.driver;
    } else if (object.kind != Kind::Entity && m.Offline(ref) && !m.Offline(m.Lookup(object.parent)->parent)) {
        // An endpoint the unit lacks, on a device that is there.
        *out += " offline";
    }
    if (const uint64_t dropped = m.mDropped.Load(ref)) *out += " dropped " + std::to_string(dropped);
    *out += "\n";
    TreeProperties(object, indent + "    ", out);
}

// ---- JSON ----

using Json = nlohmann::ordered_json;

Json JsonProperties(const Object& object) {
    Json out = Json::object();
    for (const auto& [key, value] : object.properties)
        out[key] = value.isString ? Json(value.text) : Json(value.integer);
    return out;
}

Json JsonEndpoints(Model& m, const std::vector<MIDIObjectRef>& endpoints) {
    Json out = Json::array();
    for (MIDIObjectRef ref : endpoints) {
        const Object& object = *m.Lookup(ref);
        out.push_back(Json{{"name", m.Name(ref)},
                           {"uniqueID", object.uniqueID},
                           {"offline", m.Offline(ref)},
                           {"dropped", m.mDropped.Load(ref)},
                           {"properties", JsonProperties(object)}});
    }
    return out;
}

std::string Text(Model& m, MIDIObjectRef ref, const char* key) {
    const Value* value = m.Inherited(ref, key);
    return value && value->isString ? value->text : std::string();
}

bool ParseUniqueID(const std::string& wanted, SInt32* out) {
    const std::optional<int64_t> value = olmar::ParseNumber<int64_t>(wanted);
    if (!value) return false;
    // IDs print as signed, but a hex form may give the 32-bit pattern.
    const bool hex = wanted.find_first_of("xX") != std::string::npos;
    if (*value < INT32_MIN || *value > (hex ? int64_t(UINT32_MAX) : int64_t(INT32_MAX))) return false;
    *out = static_cast<SInt32>(static_cast<UInt32>(*value));
    return true;
}

MIDIEndpointRef FindEndpoint(const std::string& wanted, Kind kind, std::string* error) {
    const char* what = kind == Kind::Source ? "source" : "destination";
    const char* other = kind == Kind::Source ? "destination" : "source";
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    // Endpoints by their own name, else by their entity's (an endpoint
    // renamed in the setup is still reached through its entity).
    std::vector<MIDIEndpointRef> named, byEntity;
    SInt32 uniqueID = 0;
    const bool numeric = ParseUniqueID(wanted, &uniqueID);
    for (MIDIDeviceRef deviceRef : m.mSetup) {
        for (MIDIEntityRef entityRef : m.Lookup(deviceRef)->entities) {
            const Object& entity = *m.Lookup(entityRef);
            for (const auto* endpoints : {&entity.sources, &entity.destinations}) {
                for (MIDIEndpointRef ref : *endpoints) {
                    const Object& endpoint = *m.Lookup(ref);
                    if (numeric && endpoint.uniqueID == uniqueID) {
                        if (endpoint.kind == kind) return ref;
                        if (error) *error = "unique ID " + wanted + " is a " + other + ", not a " + what;
                        return 0;
                    }
                    if (endpoint.kind != kind) continue;
                    if (m.Name(ref) == wanted)
                        named.push_back(ref);
                    else if (m.Name(entityRef) == wanted)
                        byEntity.push_back(ref);
                }
            }
        }
    }
    if (named.empty()) named = byEntity;
    if (named.size() == 1) return named[0];
    if (named.empty()) {
        if (error) *error = std::string("no ") + what + " with the unique ID or name \"" + wanted + "\"";
        return 0;
    }
    std::vector<MIDIEndpointRef> online;
    for (MIDIEndpointRef ref : named)
        if (!m.Offline(ref)) online.push_back(ref);
    if (online.size() == 1) return online[0];
    if (error)
        *error = std::to_string(named.size()) + " " + what + "s are named \"" + wanted + "\"; give a unique ID instead";
    return 0;
}

}  // namespace

std::string FormatSetupTree() {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    std::string out;
    if (m.mSetup.empty()) return "(no devices)\n";
    for (MIDIDeviceRef deviceRef : m.mSetup) {
        TreeObject(m, deviceRef, "Device", "", &out);
        for (MIDIEntityRef entityRef : m.Lookup(deviceRef)->entities) {
            TreeObject(m, entityRef, "Entity", "  ", &out);
            const Object& entity = *m.Lookup(entityRef);
            for (MIDIEndpointRef ref : entity.sources) TreeObject(m, ref, "Source", "    ", &out);
            for (MIDIEndpointRef ref : entity.destinations) TreeObject(m, ref, "Destination", "    ", &out);
        }
    }
    return out;
}

std::string FormatSetupJSON() {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    Json devices = Json::array();
    for (MIDIDeviceRef deviceRef : m.mSetup) {
        const Object& device = *m.Lookup(deviceRef);
        Json entities = Json::array();
        for (MIDIEntityRef entityRef : device.entities) {
            const Object& entity = *m.Lookup(entityRef);
            entities.push_back(Json{{"name", m.Name(entityRef)},
                                    {"uniqueID", entity.uniqueID},
                                    {"embedded", entity.embedded},
                                    {"properties", JsonProperties(entity)},
                                    {"sources", JsonEndpoints(m, entity.sources)},
                                    {"destinations", JsonEndpoints(m, entity.destinations)}});
        }
        devices.push_back(Json{{"name", m.Name(deviceRef)},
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

std::vector<MIDIEndpointRef> SetupEndpoints(bool sources) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    std::vector<MIDIEndpointRef> out;
    for (MIDIDeviceRef deviceRef : m.mSetup) {
        for (MIDIEntityRef entityRef : m.Lookup(deviceRef)->entities) {
            const Object& entity = *m.Lookup(entityRef);
            const auto& endpoints = sources ? entity.sources : entity.destinations;
            out.insert(out.end(), endpoints.begin(), endpoints.end());
        }
    }
    return out;
}

MIDIEndpointRef FindDestination(const std::string& wanted, std::string* error) {
    return FindEndpoint(wanted, Kind::Destination, error);
}

MIDIEndpointRef FindSource(const std::string& wanted, std::string* error) {
    return FindEndpoint(wanted, Kind::Source, error);
}

}  // namespace olmar::midi
