#include "CFObject.h"

#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex lock;
    // Keyed by value, so that any UUID object naming the factory counts.
    std::map<std::string, CFIndex> instances;
};

Registry& TheRegistry() {
    static auto* registry = new Registry();
    return *registry;
}

std::string Key(CFUUIDRef factoryID) {
    const CFUUIDBytes b = CFUUIDGetUUIDBytes(factoryID);
    return std::string(reinterpret_cast<const char*>(&b), sizeof b);
}

}  // namespace

void CFPlugInAddInstanceForFactory(CFUUIDRef factoryID) {
    if (!cf::IsType(factoryID, cf::kUUIDTypeID)) return;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.instances[Key(factoryID)];
}

void CFPlugInRemoveInstanceForFactory(CFUUIDRef factoryID) {
    if (!cf::IsType(factoryID, cf::kUUIDTypeID)) return;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.instances.find(Key(factoryID));
    // A removal without an addition is ignored rather than driving the count negative.
    if (it == r.instances.end()) return;
    if (--it->second == 0) r.instances.erase(it);
}

CFIndex CFPlugInGetInstanceCountForFactory(CFUUIDRef factoryID) {
    if (!cf::IsType(factoryID, cf::kUUIDTypeID)) return 0;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.instances.find(Key(factoryID));
    return it == r.instances.end() ? 0 : it->second;
}
