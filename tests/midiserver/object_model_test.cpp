// The object model a driver builds, its properties, the saved setup and
// how clients name endpoints, in one process.
#include "TestSupport.h"

#include <CoreMIDI/MIDIDriver.h>
#include "MIDIServer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace olmar::midi;
using olmar::test::TempDir;
using olmar::test::WriteFile;

// Only its address matters: the model keeps it as the devices' owner.
MIDIDriverInterface* gFakeTable = nullptr;
// A driver reference points to a pointer to the driver's function table. That inner pointer is
// null here, so these tests may compare and store kDriver but must not call a driver function
// through it.
MIDIDriverRef const kDriver = &gFakeTable;

// Holds one CFString for as long as the object lives, so a literal can be passed straight to a
// Core Foundation parameter. A temporary such as CFText("In") releases its string at the end of
// the full expression, after the call it was passed to has returned.
class CFText {
public:
    // The text must be valid UTF-8: otherwise the create call gives null, which CFRelease in the
    // destructor does not accept.
    explicit CFText(const char* text) : mString(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8)) {}
    ~CFText() { CFRelease(mString); }
    operator CFStringRef() const { return mString; }

private:
    CFStringRef mString;
};

// Reads a string property as a std::string. A failed read gives the status in angle brackets, so
// -50 becomes "<-50>" and a failed comparison prints the code. Callers that check the status
// itself pass a pointer for it.
std::string StringProperty(MIDIObjectRef object, CFStringRef key, OSStatus* status = nullptr) {
    CFStringRef value = nullptr;
    const OSStatus result = MIDIObjectGetStringProperty(object, key, &value);
    if (status) *status = result;
    if (result != 0) return "<" + std::to_string(result) + ">";
    // A value has to fit in 255 bytes of UTF-8, since the terminating zero takes the last of the
    // 256.
    char text[256];
    CFStringGetCString(value, text, sizeof text, kCFStringEncodingUTF8);
    // The getter hands over a reference that the caller must release, which is done once the text
    // has been copied out.
    CFRelease(value);
    return text;
}

// Checks the status with EXPECT, because gtest's fatal ASSERT macros need a function that returns
// void. After a failed read the test therefore goes on with whatever is in value.
SInt32 IntegerProperty(MIDIObjectRef object, CFStringRef key) {
    // A starting value that the tests do not set anywhere, so a getter that fails without writing
    // shows up as -999 rather than as a plausible 0.
    SInt32 value = -999;
    EXPECT_EQ(MIDIObjectGetIntegerProperty(object, key, &value), 0);
    return value;
}

// The handles of one published device. The vector counts from 0 but the port names count from 1,
// so entities[1] of "Box" is "Box Port 2".
struct Published {
    MIDIDeviceRef device = 0;
    std::vector<MIDIEntityRef> entities;
};

// A device as a driver publishes it: entities of one source and one destination each.
Published Publish(const char* name, int entities, bool addToSetup = true) {
    Published out;
    EXPECT_EQ(MIDIDeviceCreate(kDriver, CFText(name), CFText("Olmar Test"), CFText("Model T"), &out.device), 0);
    // Counts from 1 because the number goes into the name: Publish("Box", 2) makes "Box Port 1"
    // and "Box Port 2".
    for (int i = 1; i <= entities; ++i) {
        MIDIEntityRef entity = 0;
        const std::string entityName = std::string(name) + " Port " + std::to_string(i);
        EXPECT_EQ(MIDIDeviceAddEntity(out.device, CFText(entityName.c_str()), false, 1, 1, &entity), 0);
        out.entities.push_back(entity);
    }
    // The device joins the setup only once its entities are in place. Without this step it exists
    // and has handles but stays out of the driver's device list, which the "Unlisted" device
    // relies on.
    if (addToSetup) {
        EXPECT_EQ(MIDISetupAddDevice(out.device), 0);
    }
    return out;
}

// The object model is state shared by the whole process, so each test starts from an empty setup
// with the fake driver registered and leaves nothing behind for the next one.
class ObjectModel : public ::testing::Test {
protected:
    void SetUp() override {
        ClearSetup();
        // Ties kDriver to the name under which CreateDeviceList later finds the devices created
        // with it.
        RegisterDriver(kDriver, "org.olmar.test.fake");
    }
    void TearDown() override {
        UnregisterDriver(kDriver);
        ClearSetup();
    }
};

// Walks the tree by index from device to entity to endpoint, then asks with wrong handles and
// indexes. Lookups that find nothing answer 0 instead of failing in some other way.
TEST_F(ObjectModel, DevicesHoldEntitiesWhichHoldEndpoints) {
    Published p = Publish("Box", 2);
    MIDIEntityRef outputsOnly = 0;
    // The last two numbers are sources, then destinations, so this entity has no source and two
    // destinations. It is added after the two from Publish and so gets index 2.
    ASSERT_EQ(MIDIDeviceAddEntity(p.device, CFText("Outs"), true, 0, 2, &outputsOnly), 0);

    ASSERT_EQ(MIDIDeviceGetNumberOfEntities(p.device), 3u);
    EXPECT_EQ(MIDIDeviceGetEntity(p.device, 0), p.entities[0]);
    EXPECT_EQ(MIDIDeviceGetEntity(p.device, 2), outputsOnly);
    // Three entities have the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(MIDIDeviceGetEntity(p.device, 3), 0u);
    EXPECT_EQ(MIDIEntityGetNumberOfSources(outputsOnly), 0u);
    EXPECT_EQ(MIDIEntityGetSource(outputsOnly, 0), 0u);
    EXPECT_EQ(MIDIEntityGetNumberOfDestinations(outputsOnly), 2u);
    EXPECT_NE(MIDIEntityGetDestination(outputsOnly, 1), 0u);

    const MIDIEndpointRef destination = MIDIEntityGetDestination(p.entities[1], 0);
    // The two values are opaque to the model and are not dereferenced. They differ so that a swap
    // of the pair would show.
    ASSERT_EQ(MIDIEndpointSetRefCons(destination, reinterpret_cast<void*>(4), reinterpret_cast<void*>(31)), 0);
    void *one = nullptr, *two = nullptr;
    ASSERT_EQ(MIDIEndpointGetRefCons(destination, &one, &two), 0);
    EXPECT_EQ(one, reinterpret_cast<void*>(4));
    EXPECT_EQ(two, reinterpret_cast<void*>(31));

    // Asking the wrong kind of object, or none, gives nothing.
    EXPECT_EQ(MIDIEndpointSetRefCons(p.entities[0], nullptr, nullptr), kMIDIUnknownEndpoint);
    EXPECT_EQ(MIDIDeviceGetNumberOfEntities(p.entities[0]), 0u);
    EXPECT_EQ(MIDIEntityGetSource(p.device, 0), 0u);
    // Only failure is required here, not a particular status: first for a handle of the wrong
    // kind, then for a number that names no object.
    EXPECT_NE(MIDIDeviceAddEntity(destination, CFText("x"), false, 1, 1, nullptr), 0);
    EXPECT_NE(MIDIDeviceAddEntity(9999999, CFText("x"), false, 1, 1, nullptr), 0);
}

// Covers lookup by key, inheritance down the tree and the status for each kind of failed read. A
// value set on an object hides the inherited one for that object and does not change its parent.
TEST_F(ObjectModel, PropertiesByNameWithTypesAndInheritance) {
    Published p = Publish("Box", 1);
    const MIDIEndpointRef source = MIDIEntityGetSource(p.entities[0], 0);
    EXPECT_EQ(StringProperty(p.device, kMIDIPropertyName), "Box");
    EXPECT_EQ(StringProperty(p.device, kMIDIPropertyManufacturer), "Olmar Test");
    EXPECT_EQ(StringProperty(p.device, kMIDIPropertyModel), "Model T");
    // An endpoint shows its entity's name, and the device's maker, until it has its own.
    EXPECT_EQ(StringProperty(source, kMIDIPropertyName), "Box Port 1");
    EXPECT_EQ(StringProperty(source, kMIDIPropertyManufacturer), "Olmar Test");
    ASSERT_EQ(MIDIObjectSetStringProperty(source, kMIDIPropertyName, CFText("In")), 0);
    EXPECT_EQ(StringProperty(source, kMIDIPropertyName), "In");
    EXPECT_EQ(StringProperty(p.entities[0], kMIDIPropertyName), "Box Port 1");

    // A key that is not one of the CoreMIDI constants, to show that a driver can store properties
    // under names of its own.
    CFText outs("DiceMIDINumOutPorts");
    ASSERT_EQ(MIDIObjectSetIntegerProperty(p.device, outs, 2), 0);
    ASSERT_EQ(MIDIObjectSetIntegerProperty(p.device, outs, -7), 0);  // replaced, not added
    EXPECT_EQ(IntegerProperty(p.device, outs), -7);
    ASSERT_EQ(MIDIObjectSetIntegerProperty(p.device, kMIDIPropertyOffline, 1), 0);
    // The value was set on the device and is read two levels down, through the entity, at the
    // source.
    EXPECT_EQ(IntegerProperty(source, kMIDIPropertyOffline), 1);

    SInt32 value = 0;
    OSStatus status = 0;
    // The three failures are kept apart: a key that is absent, a key that holds the other type,
    // and an object that does not exist.
    EXPECT_EQ(MIDIObjectGetIntegerProperty(p.device, CFText("NoSuch"), &value), kMIDIUnknownProperty);
    EXPECT_EQ(MIDIObjectGetIntegerProperty(p.device, kMIDIPropertyName, &value), kMIDIWrongPropertyType);
    StringProperty(p.device, outs, &status);
    EXPECT_EQ(status, kMIDIWrongPropertyType);
    EXPECT_EQ(MIDIObjectGetIntegerProperty(424242, outs, &value), kMIDIObjectNotFound);
    EXPECT_NE(MIDIObjectSetStringProperty(p.device, kMIDIPropertyName, nullptr), 0);
}

// Gathers the IDs of every object in two devices and expects no repeats, then tries to give one
// device an ID in use and afterwards a free one.
TEST_F(ObjectModel, UniqueIDsAreDistinctAndCanBeChosenWhenFree) {
    Published a = Publish("A", 2), b = Publish("B", 2);
    std::set<SInt32> ids;
    std::vector<MIDIObjectRef> all = {a.device, b.device};
    for (const auto* p : {&a, &b})
        for (MIDIEntityRef e : p->entities)
            all.insert(all.end(), {e, MIDIEntityGetSource(e, 0), MIDIEntityGetDestination(e, 0)});
    // There are 14 objects: two devices, and four entities with a source and a destination each.
    // The set drops duplicates, so its size equals the vector's only if all the IDs differ.
    for (MIDIObjectRef object : all) ids.insert(IntegerProperty(object, kMIDIPropertyUniqueID));
    EXPECT_EQ(ids.size(), all.size());
    EXPECT_EQ(ids.count(0), 0u);

    const SInt32 taken = IntegerProperty(b.device, kMIDIPropertyUniqueID);
    EXPECT_EQ(MIDIObjectSetIntegerProperty(a.device, kMIDIPropertyUniqueID, taken), kMIDIIDNotUnique);
    // Looks for the lowest positive number not in use. With 14 IDs taken the search ends at 15 at
    // the latest.
    SInt32 fresh = 1;
    while (ids.count(fresh)) ++fresh;
    ASSERT_EQ(MIDIObjectSetIntegerProperty(a.device, kMIDIPropertyUniqueID, fresh), 0);
    EXPECT_EQ(IntegerProperty(a.device, kMIDIPropertyUniqueID), fresh);
}

TEST_F(ObjectModel, DeviceListsHoldTheDriversSetupDevicesInOrder) {
    Published first = Publish("First", 1);
    // Created between the two others but not added to the setup, so the list must skip it and
    // still keep First before Second.
    Publish("Unlisted", 1, false);
    Published second = Publish("Second", 1);
    MIDIDeviceListRef list = CreateDeviceList("org.olmar.test.fake");
    ASSERT_EQ(MIDIDeviceListGetNumberOfDevices(list), 2u);
    EXPECT_EQ(MIDIDeviceListGetDevice(list, 0), first.device);
    EXPECT_EQ(MIDIDeviceListGetDevice(list, 1), second.device);
    EXPECT_EQ(MIDIDeviceListGetDevice(list, 2), 0u);
    DisposeDeviceList(list);

    // A name without devices still gives a list that can be counted and disposed of, with no
    // devices in it.
    MIDIDeviceListRef other = CreateDeviceList("org.olmar.test.other");
    EXPECT_EQ(MIDIDeviceListGetNumberOfDevices(other), 0u);
    DisposeDeviceList(other);

    ASSERT_EQ(MIDISetupRemoveDevice(first.device), 0);
    // The earlier list has been disposed of, so the removal is checked on a new one, where only
    // Second is left.
    list = CreateDeviceList("org.olmar.test.fake");
    EXPECT_EQ(MIDIDeviceListGetNumberOfDevices(list), 1u);
    DisposeDeviceList(list);
}

// Saves a setup, empties the model, loads the file and compares. Unique IDs carry the comparison,
// since they are what must outlast the objects that the handles referred to.
TEST_F(ObjectModel, TheSavedSetupComesBackWithItsIDsAndPropertiesOffline) {
    TempDir dir;
    Published p = Publish("Kept \"Box\" \xC3\xA9", 2);  // quotes and UTF-8 survive
    CFText ins("DiceMIDINumInPorts"), note("Note");
    MIDIObjectSetIntegerProperty(p.device, ins, -3);
    MIDIObjectSetStringProperty(p.entities[1], note, CFText("second"));
    const SInt32 deviceID = IntegerProperty(p.device, kMIDIPropertyUniqueID);
    const SInt32 sourceID = IntegerProperty(MIDIEntityGetSource(p.entities[1], 0), kMIDIPropertyUniqueID);
    // Both texts are taken before saving, while the device is still online, to be checked after
    // the reload.
    const std::string tree = FormatSetupTree(), json = FormatSetupJSON();

    std::string error;
    const std::string path = dir.file("deep/er/setup.plist");  // folders are made as needed
    ASSERT_TRUE(SaveSetup(path, &error)) << error;
    // Without this the later checks could be met by the objects still in memory instead of those
    // read from the file.
    ClearSetup();
    ASSERT_EQ(LoadSetup(path, &error), SetupLoad::Loaded) << error;

    // The handles in p belong to the setup that was cleared, so the device is looked up afresh by
    // its driver's name. This also shows that the file keeps the driver.
    MIDIDeviceListRef list = CreateDeviceList("org.olmar.test.fake");
    ASSERT_EQ(MIDIDeviceListGetNumberOfDevices(list), 1u);
    const MIDIDeviceRef device = MIDIDeviceListGetDevice(list, 0);
    DisposeDeviceList(list);
    EXPECT_EQ(IntegerProperty(device, kMIDIPropertyUniqueID), deviceID);
    EXPECT_EQ(StringProperty(device, kMIDIPropertyName), "Kept \"Box\" \xC3\xA9");
    EXPECT_EQ(IntegerProperty(device, ins), -3);
    // Nobody set this property: a device that comes from the file starts offline.
    EXPECT_EQ(IntegerProperty(device, kMIDIPropertyOffline), 1);
    ASSERT_EQ(MIDIDeviceGetNumberOfEntities(device), 2u);
    const MIDIEntityRef entity = MIDIDeviceGetEntity(device, 1);
    EXPECT_EQ(StringProperty(entity, note), "second");
    EXPECT_EQ(IntegerProperty(MIDIEntityGetSource(entity, 0), kMIDIPropertyUniqueID), sourceID);

    // Apart from the offline state, clients see the same setup as before.
    MIDIObjectSetIntegerProperty(device, kMIDIPropertyOffline, 0);
    // Compares the position of the first online marker in the two texts, not the texts themselves.
    // Equal positions mean that what comes before it has the same length in both.
    EXPECT_EQ(FormatSetupJSON().find("\"offline\": false"), json.find("\"offline\": false"));
    EXPECT_NE(FormatSetupJSON().find("\"uniqueID\": " + std::to_string(sourceID)), std::string::npos);
    // In the tree, quotes inside a name come with a backslash, while the two UTF-8 bytes of the
    // accented letter are left as they are.
    EXPECT_NE(tree.find("Device 1 \"Kept \\\"Box\\\" \xC3\xA9\" uniqueID " + std::to_string(deviceID) + " online"),
              std::string::npos)
        << tree;
}

TEST_F(ObjectModel, AnUnusableSetupFileIsReportedAndLeavesAnEmptySetup) {
    TempDir dir;
    // The two fragments are joined with the rest of each case. The second opens the devices array
    // and one device dictionary under version 1, so a case that uses it has to close both and
    // supply the device's own keys.
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    const std::string device = "<key>version</key><integer>1</integer><key>devices</key><array><dict>";
    struct Case {
        const char* what;
        std::string text;
    };
    // Each device case has a single defect and is otherwise complete, so a refusal points to that
    // defect. For example, 4294967296 is 2 to the power of 32, one more than 32 bits can hold; cut
    // to 32 bits it would turn into 0 instead of being refused.
    const Case cases[] = {
        {"not a property list", "this is no setup {"},
        {"empty", ""},
        {"an array at the top", head + "<array/></plist>"},
        {"no version", head + "<dict><key>devices</key><array/></dict></plist>"},
        {"a later version",
         head + "<dict><key>version</key><integer>2</integer><key>devices</key><array/></dict></plist>"},
        {"device without unique ID", head + "<dict>" + device +
                                         "<key>properties</key><dict/><key>driver</key><string>x</"
                                         "string><key>entities</key><array/></dict></array></dict></plist>"},
        {"property of another type",
         head + "<dict>" + device +
             "<key>uniqueID</key><integer>5</integer><key>properties</key><dict><key>a</key><real>1.5</real></"
             "dict><key>driver</key><string>x</string><key>entities</key><array/></dict></array></dict></plist>"},
        {"integer beyond 32 bits",
         head + "<dict>" + device +
             "<key>uniqueID</key><integer>4294967296</integer><key>properties</key><dict/><key>driver</key><string>x</"
             "string><key>entities</key><array/></dict></array></dict></plist>"},
        {"entity without endpoints",
         head + "<dict>" + device +
             "<key>uniqueID</key><integer>5</integer><key>properties</key><dict/><key>driver</key><string>x</"
             "string><key>entities</key><array><dict><key>uniqueID</key><integer>6</integer><key>properties</key><dict/"
             "></dict></array></dict></array></dict></plist>"},
    };
    for (const Case& c : cases) {
        // Gives the load something to discard. Were the setup empty already, the check for "(no
        // devices)" would pass even if a failed load left the old devices in place.
        Publish("Before", 1);
        WriteFile(dir.file("setup.plist"), c.text);
        std::string error;
        EXPECT_EQ(LoadSetup(dir.file("setup.plist"), &error), SetupLoad::Corrupt) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(FormatSetupTree(), "(no devices)\n") << c.what;
    }
    std::string error;
    // A file that does not exist has a result of its own, so a caller can tell a first start from
    // a damaged setup.
    EXPECT_EQ(LoadSetup(dir.file("absent.plist"), &error), SetupLoad::Missing);
}

// Goes through the order in which names are matched: unique ID, the endpoint's own name, then its
// entity's name, with online devices preferred among equals.
TEST_F(ObjectModel, ClientsNameEndpointsByUniqueIDOrName) {
    Published box = Publish("Box", 2);
    const MIDIEndpointRef destination = MIDIEntityGetDestination(box.entities[1], 0);
    const MIDIEndpointRef source = MIDIEntityGetSource(box.entities[1], 0);
    const SInt32 destinationID = IntegerProperty(destination, kMIDIPropertyUniqueID);
    const SInt32 sourceID = IntegerProperty(source, kMIDIPropertyUniqueID);
    char hex[16];
    // The cast gives %X the unsigned value it expects, so a negative ID prints as its 32-bit
    // pattern: -1 would be 0xFFFFFFFF. That is at most ten characters and the terminator, well
    // within 16.
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<UInt32>(destinationID));

    std::string error;
    EXPECT_EQ(FindDestination("Box Port 2", &error), destination);
    EXPECT_EQ(FindSource("Box Port 2", &error), source);
    EXPECT_EQ(FindDestination(std::to_string(destinationID), &error), destination);
    EXPECT_EQ(FindDestination(hex, &error), destination);
    // The ID exists but belongs to a source, so the search gives 0 and the message says what the
    // ID really is.
    EXPECT_EQ(FindDestination(std::to_string(sourceID), &error), 0u);
    EXPECT_NE(error.find("is a source"), std::string::npos) << error;
    EXPECT_EQ(FindDestination("Nothing", &error), 0u);
    EXPECT_NE(error.find("Nothing"), std::string::npos);

    // A source renamed in the setup answers to its name and still to its
    // entity's; an endpoint's own name wins over another's entity name.
    MIDIObjectSetStringProperty(source, kMIDIPropertyName, CFText("Renamed"));
    EXPECT_EQ(FindSource("Renamed", &error), source);
    EXPECT_EQ(FindSource("Box Port 2", &error), source) << error;
    // Now the first entity's source has "Box Port 2" as its own name, while the second entity's
    // source, called "Renamed", answers to it only through its entity. The next search must
    // therefore move to the first.
    MIDIObjectSetStringProperty(MIDIEntityGetSource(box.entities[0], 0), kMIDIPropertyName, CFText("Box Port 2"));
    EXPECT_EQ(FindSource("Box Port 2", &error), MIDIEntityGetSource(box.entities[0], 0));

    // A second device with the same entity names: the online one is meant,
    // and with both online the name says too little.
    Published old = Publish("Box", 2);
    MIDIObjectSetIntegerProperty(old.device, kMIDIPropertyOffline, 1);
    EXPECT_EQ(FindDestination("Box Port 2", &error), destination);
    MIDIObjectSetIntegerProperty(old.device, kMIDIPropertyOffline, 0);
    // Once both devices are online, nothing separates the two destinations, so the search refuses
    // and its message refers to the unique ID.
    EXPECT_EQ(FindDestination("Box Port 2", &error), 0u);
    EXPECT_NE(error.find("unique ID"), std::string::npos) << error;
}

// Every form a user may name an endpoint by, against a setup of two devices
// of the same name (one remembered, offline) and one whose ports are one-way:
// what each finds, and why each refusal says what it could have meant.
TEST_F(ObjectModel, EndpointsAreFoundByEveryFormOfName) {
    // The order of creation sets the numbers that the cases use: box is device 1, old is device 2
    // and the synth becomes device 3.
    Published box = Publish("Box", 2), old = Publish("Box", 2);
    MIDIObjectSetIntegerProperty(old.device, kMIDIPropertyOffline, 1);
    MIDIDeviceRef synth = 0;
    MIDIEntityRef out = 0, in = 0;
    ASSERT_EQ(MIDIDeviceCreate(kDriver, CFText("Synth"), CFText("Olmar Test"), CFText("S"), &synth), 0);
    // Sources and destinations are counted separately. This entity has only a destination, the
    // fifth, and the next has only a source, also the fifth, so "5" means one or the other
    // depending on which search is asked.
    ASSERT_EQ(MIDIDeviceAddEntity(synth, CFText("Synth Out"), false, 0, 1, &out), 0);
    ASSERT_EQ(MIDIDeviceAddEntity(synth, CFText("Synth In"), false, 1, 0, &in), 0);
    ASSERT_EQ(MIDISetupAddDevice(synth), 0);
    // Destinations in the listing: 1, 2 the Box's, 3, 4 the old Box's, 5 Synth Out.
    const std::map<std::string, MIDIEndpointRef> endpoints = {
        {"box 1", MIDIEntityGetDestination(box.entities[0], 0)},
        {"box 2", MIDIEntityGetDestination(box.entities[1], 0)},
        {"old 1", MIDIEntityGetDestination(old.entities[0], 0)},
        {"synth out", MIDIEntityGetDestination(out, 0)},
        {"synth in", MIDIEntityGetSource(in, 0)},
    };
    // Turns a key of the map into that endpoint's unique ID. A mistyped key makes at() throw,
    // which fails the test instead of adding an entry.
    const auto id = [&](const char* which) { return IntegerProperty(endpoints.at(which), kMIDIPropertyUniqueID); };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<UInt32>(id("box 2")));
    // The ID of a source, used below in a search for a destination.
    const std::string sourceID =
        std::to_string(IntegerProperty(MIDIEntityGetSource(box.entities[0], 0), kMIDIPropertyUniqueID));

    struct Case {
        std::string wanted;
        bool source;
        const char* finds;  // a key of endpoints, or null for a refusal
        std::string says;  // in the refusal
    };
    // "1:2" is device and port, both counted from 1, and the device part may also be a name or its
    // beginning, in any case. "Box Port" is refused because two online destinations fit, and the
    // message then counts the offline pair as well, hence 4. "6" is refused because the listing
    // ends at 5.
    const Case cases[] = {
        {"Box Port 2", false, "box 2", ""},  // the one online of two
        {std::to_string(id("old 1")), false, "old 1", ""},  // a unique ID names one offline too
        {hex, false, "box 2", ""},
        {"5", false, "synth out", ""},  // its number in the listing
        {"5", true, "synth in", ""},
        {"1:2", false, "box 2", ""},
        {"2:1", false, "old 1", ""},
        {"Box:2", false, "box 2", ""},  // two devices by that name: the one online
        {"syn:1", false, "synth out", ""},
        {"3:2", true, "synth in", ""},
        {"box port 2", false, "box 2", ""},
        {"synth o", false, "synth out", ""},
        {"SYN", false, "synth out", ""},  // Synth In has no destination
        {"Box Port", false, nullptr, "\"Box Port\" fits 4 destinations: 1 \"Box Port 1\" (1:1, uniqueID "},
        {"Nothing", false, nullptr,
         "no destination with the unique ID or name \"Nothing\"; the destinations: 1 \"Box Port 1\" (1:1, uniqueID "},
        {"Nothing", true, nullptr, ", 5 \"Synth In\" (3:2, uniqueID " + std::to_string(id("synth in")) + ")"},
        {"", false, nullptr, "no destination with the unique ID or name \"\""},
        {sourceID, false, nullptr, "is a source, not a destination"},
        {"3:2", false, nullptr, "port 2 of device 3 \"Synth\" has no destination"},
        {"3:9", false, nullptr, "device 3 \"Synth\" has 2 ports"},
        {"9:1", false, nullptr, "no device \"9\"; the devices: 1 \"Box\", 2 \"Box\" (offline), 3 \"Synth\""},
        {"x:1", false, nullptr, "no device \"x\""},
        {"6", false, nullptr, "no destination with the unique ID or name \"6\""},
    };
    for (const Case& c : cases) {
        // Adds the wanted name and the kind of search to a failure, since all the cases share the
        // same expectations.
        SCOPED_TRACE(c.wanted + (c.source ? " (source)" : " (destination)"));
        std::string error;
        const MIDIEndpointRef found = c.source ? FindSource(c.wanted, &error) : FindDestination(c.wanted, &error);
        if (c.finds) {
            EXPECT_EQ(found, endpoints.at(c.finds)) << error;
        } else {
            // A refusal gives 0 together with a message. Only a part of the message is compared,
            // because the unique IDs in it are assigned by the model.
            EXPECT_EQ(found, 0u);
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }

    // A unique ID that is also another's number says too little.
    ASSERT_EQ(MIDIObjectSetIntegerProperty(endpoints.at("synth out"), kMIDIPropertyUniqueID, 2), 0);
    std::string error;
    // Synth Out now has the unique ID 2 while Box Port 2 is number 2 in the listing, so "2" fits
    // both and neither wins.
    EXPECT_EQ(FindDestination("2", &error), 0u);
    EXPECT_NE(error.find("\"2\" fits 2 destinations: 2 \"Box Port 2\""), std::string::npos) << error;
    EXPECT_NE(error.find("5 \"Synth Out\" (3:1, uniqueID 2)"), std::string::npos) << error;
    // The hexadecimal form is read as a unique ID only, which makes it the way out when a plain
    // number is ambiguous.
    EXPECT_EQ(FindDestination("0x2", &error), endpoints.at("synth out")) << error;

    // The listing shows the numbers these forms take.
    const std::string tree = FormatSetupTree();
    EXPECT_NE(tree.find("Device 2 \"Box\" uniqueID "), std::string::npos) << tree;
    EXPECT_NE(tree.find("\n  Entity 3:2 \"Synth In\" uniqueID "), std::string::npos) << tree;
    // The newline straight after the ID shows that nothing follows it on an endpoint's line,
    // unlike a device's line, which goes on with its online state.
    EXPECT_NE(tree.find("\n    Destination 5 \"Synth Out\" uniqueID 2\n"), std::string::npos) << tree;
    EXPECT_NE(tree.find("\n    Source 5 \"Synth In\" uniqueID "), std::string::npos) << tree;
}

// Names reach a terminal through `list`: control characters, DEL among
// them, come escaped; other bytes as they are.
TEST_F(ObjectModel, TheTreeEscapesControlCharactersInNames) {
    Published box = Publish("Box", 1);
    const MIDIEndpointRef source = MIDIEntityGetSource(box.entities[0], 0);
    // Pairs of a name and its form in the tree, quotes included. Two names are written as separate
    // literals because a hex escape takes in all the hex digits after it: "\x7fb" would be read as
    // one number, not as DEL and the letter b.
    const std::pair<const char*, const char*> cases[] = {
        {"a\x7f"
         "b",
         "\"a\\u007fb\""},
        {"a\x01"
         "b",
         "\"a\\u0001b\""},
        {"a\nb", "\"a\\nb\""},
        {"a\bb", "\"a\\bb\""},
        {"a\"b", "\"a\\\"b\""},
        {"B\xc3\xb6x", "\"B\xc3\xb6x\""},
    };
    for (const auto& [name, shown] : cases) {
        MIDIObjectSetStringProperty(source, kMIDIPropertyName, CFText(name));
        const std::string tree = FormatSetupTree();
        // The text on both sides of the name pins the whole of it, so extra characters before or
        // after the closing quote would fail the check.
        EXPECT_NE(tree.find(std::string("Source 1 ") + shown + " uniqueID"), std::string::npos) << tree;
    }
}

// What the hook was told in one call, reduced to the two values that the test compares.
struct Delivery {
    MIDIEndpointRef source;
    UInt32 packets;
};

// A hook for SetReceivedHook. The context is the pointer given along with it, here the test's
// vector, to which each call adds an entry.
void Record(MIDIEndpointRef source, const MIDIPacketList* list, void* context) {
    static_cast<std::vector<Delivery>*>(context)->push_back({source, list->numPackets});
}

// Sends the same list with no hook, then with a hook from a source, a destination and a device.
// Only the source's call may reach the hook.
TEST_F(ObjectModel, MIDIReceivedReachesTheHookForSourcesOnly) {
    Published box = Publish("Box", 1);
    const MIDIEndpointRef source = MIDIEntityGetSource(box.entities[0], 0);
    // One packet needs 17 bytes: 4 for the count, 10 for the time stamp and length, and 3 of data.
    Byte buffer[64];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    const Byte note[] = {0x90, 0x3C, 0x40};
    // The init call sets the list to zero packets and returns the place for the first. The 5 is
    // the time stamp and the 3 the length of the note-on.
    MIDIPacketListAdd(list, sizeof buffer, MIDIPacketListInit(list), 5, 3, note);

    EXPECT_EQ(MIDIReceived(source, list), 0);  // no hook yet: nobody listens
    std::vector<Delivery> got;
    SetReceivedHook(Record, &got);
    EXPECT_EQ(MIDIReceived(source, list), 0);
    EXPECT_EQ(MIDIReceived(MIDIEntityGetDestination(box.entities[0], 0), list), kMIDIUnknownEndpoint);
    EXPECT_EQ(MIDIReceived(box.device, list), kMIDIUnknownEndpoint);
    // The hook holds a pointer to got, a local variable, so it must be taken off before the test
    // returns. It is also done ahead of the ASSERT below, which may return early.
    SetReceivedHook(nullptr, nullptr);
    // Three calls were made while the hook was set and one entry is expected, so the two refused
    // calls did not reach it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].source, source);
    EXPECT_EQ(got[0].packets, 1u);
}

}  // namespace
