// The saved setup: an XML property list of the devices in the setup, their
// entities and endpoints, with unique IDs, properties and owning driver.
// Integers are kept as their 32-bit pattern, since the list has no signed
// integers of that width.
#include "Model.h"
#include "PlistRead.h"

#include <plist/plist.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using olmar::midi::HandOutError;
using olmar::midi::Kind;
using olmar::midi::Model;
using olmar::midi::Object;
using olmar::midi::Value;
namespace plist = olmar::midi::plist;

namespace {

// Written by SetupNode and compared for equality in Reader::Setup, so a file with a lower or a
// higher number is refused alike.
constexpr uint64_t kFormatVersion = 1;
// 67,108,864 bytes. The load checks the file's size against it before reserving memory for the
// text, then hands the same limit to the parser.
constexpr off_t kMaxFileSize = 64 << 20;
// Root, devices, device, entities, entity, endpoints, endpoint, properties:
// eight levels; the rest is room to spare.
constexpr size_t kMaxDepth = 16;

using Plist = plist::Owned;

// ---- writing ----

plist_t PropertiesNode(const Object& object) {
    // An object without properties still gives an empty dictionary, because Reader::Properties
    // insists on the key being there.
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : object.properties) {
        // The cast to UInt32 stops sign extension: -1 is stored as 4294967295, which Integer32
        // turns back into -1. Widened straight to 64 bits it would exceed 0xFFFFFFFF and the file
        // would be refused on loading.
        plist_t node =
            value.isString ? plist_new_string(value.text.c_str()) : plist_new_uint(static_cast<UInt32>(value.integer));
        // The dictionary takes ownership of the node, so nothing here frees it.
        plist_dict_set_item(dict, key.c_str(), node);
    }
    return dict;
}

// Builds the part that devices, entities and endpoints share; the callers add their own keys to
// the result. The reference must name a live object, since the lookup is dereferenced unchecked.
plist_t ObjectNode(Model& m, MIDIObjectRef ref) {
    const Object& object = *m.Lookup(ref);
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "uniqueID", plist_new_uint(static_cast<UInt32>(object.uniqueID)));
    plist_dict_set_item(dict, "properties", PropertiesNode(object));
    return dict;
}

// Keeps the order of the list, which is also the order in which Reader::Endpoints rebuilds it.
plist_t EndpointsNode(Model& m, const std::vector<MIDIObjectRef>& endpoints) {
    plist_t array = plist_new_array();
    for (MIDIObjectRef ref : endpoints) plist_array_append_item(array, ObjectNode(m, ref));
    return array;
}

// Needs mLock held by the caller, as it walks the live model. Each node is handed to its parent,
// so the caller ends up owning a single tree through the returned root.
plist_t SetupNode(Model& m) {
    plist_t devices = plist_new_array();
    for (MIDIDeviceRef ref : m.mSetup) {
        const Object& device = *m.Lookup(ref);
        plist_t node = ObjectNode(m, ref);
        // The driver is saved as its identity string, not as its reference; Reader::Setup finds
        // the owner again by comparing that string.
        plist_dict_set_item(node, "driver", plist_new_string(device.driver.c_str()));
        plist_t entities = plist_new_array();
        for (MIDIEntityRef entityRef : device.entities) {
            const Object& entity = *m.Lookup(entityRef);
            plist_t entityNode = ObjectNode(m, entityRef);
            plist_dict_set_item(entityNode, "embedded", plist_new_bool(entity.embedded));
            plist_dict_set_item(entityNode, "sources", EndpointsNode(m, entity.sources));
            plist_dict_set_item(entityNode, "destinations", EndpointsNode(m, entity.destinations));
            plist_array_append_item(entities, entityNode);
        }
        plist_dict_set_item(node, "entities", entities);
        plist_array_append_item(devices, node);
    }
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "version", plist_new_uint(kFormatVersion));
    plist_dict_set_item(root, "devices", devices);
    return root;
}

// Makes the folders above the file, outermost first, and never the last component: "/a/b/c.plist"
// makes "/a" and then "/a/b". The search starts at index 1 so that a leading slash does not yield
// an empty name. A folder that already exists is no failure.
bool MakeParents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// ---- reading ----

// Each reader checks the node's type and shape; *error names the first fault.
struct Reader {
    std::string error;

    // Keeps only the first message and returns false, so that a caller can record a fault and give
    // up in one statement.
    bool Fail(const std::string& what) {
        if (error.empty()) error = what;
        return false;
    }

    // The returned node still belongs to the dictionary and must not be freed. The dict argument
    // has to be a dictionary already, which Object_ and Setup check before they come here.
    plist_t Item(plist_t dict, const char* key, plist_type type, const std::string& where) {
        plist_t node = plist_dict_get_item(dict, key);
        if (!node || plist_get_node_type(node) != type) {
            Fail(where + ": \"" + key + "\" is missing or of the wrong type");
            return nullptr;
        }
        return node;
    }

    // Undoes the cast made on writing: 4294967295 becomes -1, while 4294967296 is refused. The
    // node must already be known to be an unsigned integer.
    bool Integer32(plist_t node, SInt32* out, const std::string& where) {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        if (value > 0xFFFFFFFFu) return Fail(where + ": integer out of range");
        *out = static_cast<SInt32>(static_cast<UInt32>(value));
        return true;
    }

    // A fault does not stop the walk over the items; it only turns ok false, and nothing turns it
    // true again. The remaining items are still stored, which does no harm because the false
    // result makes the load clear the model.
    bool Properties(plist_t dict, Object& object, const std::string& where) {
        plist_t props = Item(dict, "properties", PLIST_DICT, where);
        if (!props) return false;
        bool ok = true;
        plist::ForEachItem(props, [&](const std::string& name, plist_t value) {
            if (plist_get_node_type(value) == PLIST_STRING) {
                std::string text;
                if (!plist::StringOf(value, &text)) ok = Fail(where + ": property \"" + name + "\" holds a NUL byte");
                object.Set(name, Value{true, 0, std::move(text)});
            } else if (plist_get_node_type(value) == PLIST_UINT) {
                SInt32 integer = 0;
                if (!Integer32(value, &integer, where + " property \"" + name + "\"")) ok = false;
                object.Set(name, Value{false, integer, {}});
            } else {
                ok = Fail(where + ": property \"" + name + "\" is neither integer nor string");
            }
        });
        return ok;
    }

    // Returns 0 on a fault. The object is created before its properties are read, so a fault there
    // leaves it in the model until OlmarMIDIHostLoadSetup clears everything. A parent of 0 is
    // passed for devices, which have none.
    MIDIObjectRef Object_(Model& m, plist_t dict, Kind kind, MIDIObjectRef parent, const std::string& where) {
        if (plist_get_node_type(dict) != PLIST_DICT) {
            Fail(where + " is not a dictionary");
            return 0;
        }
        plist_t id = Item(dict, "uniqueID", PLIST_UINT, where);
        SInt32 uniqueID = 0;
        if (!id || !Integer32(id, &uniqueID, where)) return 0;
        const MIDIObjectRef ref = m.CreateWithID(kind, parent, uniqueID);
        if (!Properties(dict, *m.Lookup(ref), where)) return 0;
        return ref;
    }

    // An empty array is fine and leaves out empty. On a fault out may hold the endpoints read so
    // far, so the caller must not use it.
    bool Endpoints(Model& m, plist_t entity, const char* key, Kind kind, MIDIEntityRef parent,
                   std::vector<MIDIObjectRef>* out, const std::string& where) {
        plist_t array = Item(entity, key, PLIST_ARRAY, where);
        if (!array) return false;
        for (uint32_t i = 0; i < plist_array_get_size(array); ++i) {
            const MIDIObjectRef ref =
                Object_(m, plist_array_get_item(array, i), kind, parent, where + " " + key + " " + std::to_string(i));
            if (!ref) return false;
            out->push_back(ref);
        }
        return true;
    }

    // Fills the model while it reads, without undoing anything on a fault; the caller has to hold
    // mLock and clear the model when this returns false.
    bool Setup(Model& m, plist_t root) {
        if (!root || plist_get_node_type(root) != PLIST_DICT) return Fail("not a property list dictionary");
        plist_t version = Item(root, "version", PLIST_UINT, "setup");
        if (!version) return false;
        uint64_t number = 0;
        plist_get_uint_val(version, &number);
        if (number != kFormatVersion) return Fail("unknown format version " + std::to_string(number));
        plist_t devices = Item(root, "devices", PLIST_ARRAY, "setup");
        if (!devices) return false;
        for (uint32_t d = 0; d < plist_array_get_size(devices); ++d) {
            const std::string where = "device " + std::to_string(d);
            plist_t node = plist_array_get_item(devices, d);
            // Must come before the Item calls on the same node, since it is Object_ that makes
            // sure the node is a dictionary.
            const MIDIDeviceRef deviceRef = Object_(m, node, Kind::Device, 0, where);
            if (!deviceRef) return false;
            plist_t driver = Item(node, "driver", PLIST_STRING, where);
            plist_t entities = Item(node, "entities", PLIST_ARRAY, where);
            if (!driver || !entities) return false;
            Object* device = m.Lookup(deviceRef);
            if (!plist::StringOf(driver, &device->driver)) return Fail(where + ": \"driver\" holds a NUL byte");
            // Ownership is restored only if a driver with the same identity is already in
            // mDrivers; otherwise the loop leaves the owner as it was.
            for (const auto& [ref, identity] : m.mDrivers)
                if (identity == device->driver) device->owner = ref;
            // Offline until its driver takes it over again.
            device->Set("offline", Value{false, 1, {}});
            device->inSetup = true;
            m.mSetup.push_back(deviceRef);
            for (uint32_t e = 0; e < plist_array_get_size(entities); ++e) {
                const std::string entityWhere = where + " entity " + std::to_string(e);
                plist_t entityNode = plist_array_get_item(entities, e);
                const MIDIEntityRef entityRef = Object_(m, entityNode, Kind::Entity, deviceRef, entityWhere);
                if (!entityRef) return false;
                // Looks the device up again by reference, so that this does not rely on the
                // earlier pointer after Object_ has added an object to the model.
                m.Lookup(deviceRef)->entities.push_back(entityRef);
                // The one optional key: if it is missing or not a boolean, the entity keeps its
                // initial value and the load goes on.
                if (plist_t embedded = plist_dict_get_item(entityNode, "embedded");
                    embedded && plist_get_node_type(embedded) == PLIST_BOOLEAN) {
                    uint8_t flag = 0;
                    plist_get_bool_val(embedded, &flag);
                    m.Lookup(entityRef)->embedded = flag != 0;
                }
                std::vector<MIDIObjectRef> sources, destinations;
                // Both lists are gathered in locals and reach the entity only once both have been
                // read in full.
                if (!Endpoints(m, entityNode, "sources", Kind::Source, entityRef, &sources, entityWhere) ||
                    !Endpoints(m, entityNode, "destinations", Kind::Destination, entityRef, &destinations, entityWhere))
                    return false;
                m.Lookup(entityRef)->sources = std::move(sources);
                m.Lookup(entityRef)->destinations = std::move(destinations);
            }
        }
        return true;
    }
};

}  // namespace

// Clears the model before opening the file, so a missing or corrupt setup leaves it empty, not as
// it was. The lock is held to the end, which keeps others that take it from seeing a half-read
// setup.
extern "C" OlmarMIDISetupLoad OlmarMIDIHostLoadSetup(const char* path, char** error) {
    Model& m = Model::Get();
    std::lock_guard<std::mutex> lock(m.mLock);
    m.ClearAll();

    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A file that does not exist is a result of its own, without an error text; other failures
        // to open count as corrupt.
        if (errno == ENOENT) return kOlmarMIDISetupMissing;
        HandOutError(error, std::strerror(errno));
        return kOlmarMIDISetupCorrupt;
    }
    struct stat st {};
    std::string text;
    // Checked on the open descriptor, so the size and type belong to the very file that is read
    // below.
    bool readOk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileSize;
    if (readOk) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < text.size()) {
            // A read may return fewer bytes than asked for, hence the loop; one interrupted by a
            // signal is tried again.
            const ssize_t n = read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Drops the unread tail if the file became shorter after fstat.
        text.resize(done);
    }
    close(fd);
    if (!readOk) {
        HandOutError(error, "not a regular file of at most 64 MiB");
        return kOlmarMIDISetupCorrupt;
    }

    std::string why;
    // The root taken from owner is borrowed, so owner has to outlive the reader's work.
    Plist owner = plist::Parse(text, static_cast<size_t>(kMaxFileSize), kMaxDepth, &why);
    plist_t root = owner.get();
    Reader reader;
    // Puts the parser's reason where the reader keeps its own, so both kinds of failure are
    // reported by the same lines below.
    if (!root) reader.Fail(why);
    if (!root || !reader.Setup(m, root)) {
        // Removes the devices and objects created before the fault was met.
        m.ClearAll();
        HandOutError(error, reader.error);
        return kOlmarMIDISetupCorrupt;
    }
    m.Changed();
    return kOlmarMIDISetupLoaded;
}

// Encodes the setup under the lock but writes it after releasing it, so slow disk work does not
// hold up users of the model. The text goes to a temporary file that then replaces the old one.
extern "C" Boolean OlmarMIDIHostSaveSetup(const char* path, char** error) {
    Model& m = Model::Get();
    char* xml = nullptr;
    uint32_t length = 0;
    {
        std::lock_guard<std::mutex> lock(m.mLock);
        Plist root(SetupNode(m));
        plist_to_xml(root.get(), &xml, &length);
    }
    if (!xml) {
        HandOutError(error, "could not encode the setup");
        return false;
    }
    // In the same folder as the target, so that the rename stays within one file system. The
    // process ID keeps two processes from sharing a file: process 412 saving "setup.plist" writes
    // "setup.plist.tmp412".
    const std::string temp = std::string(path) + ".tmp" + std::to_string(getpid());
    bool ok = MakeParents(path);
    const int fd = ok ? open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    ok = fd >= 0;
    for (uint32_t done = 0; ok && done < length;) {
        // A write may take only part of the bytes; done marks where the next one goes on.
        const ssize_t n = write(fd, xml + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<uint32_t>(n);
    }
    // Has to come before the rename, or a crash could leave the final name on a file whose data
    // never reached the disk.
    if (ok && fsync(fd) != 0) ok = false;
    const int savedErrno = errno;
    if (fd >= 0) close(fd);
    // Replaces the target in one step, so a reader opening the path finds either the old setup or
    // the new one in full.
    if (ok && rename(temp.c_str(), path) != 0) ok = false;
    if (!ok) {
        HandOutError(error, std::strerror(errno ? errno : savedErrno));
        // The target has not been touched if any step failed; only the temporary file has to go.
        unlink(temp.c_str());
    }
    plist_to_xml_free(xml);
    return ok;
}
