// One MIDI device per box, one entity per port; remembered devices are taken
// over when their name and port counts still fit.
#include "Vade1394REZIDriver.h"

#include <cstdio>

namespace {

const char* const kManufacturer = "Kestrane Audio Electronics, Inc.";
// The port counts are stored on the device itself, so a later search can tell whether a remembered
// device still fits its box.
const CFStringRef kNumOutPortsProperty = CFSTR("DiceMIDINumOutPorts");
const CFStringRef kNumInPortsProperty = CFSTR("DiceMIDINumInPorts");

// The caller owns the returned string and must release it.
CFStringRef MakeString(const char* text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingMacRoman);
}

// A property that can't be read counts as 0, so a device without one fits only a box with no ports
// in that direction.
SInt32 IntegerProperty(MIDIObjectRef object, CFStringRef property) {
    SInt32 value = 0;
    if (MIDIObjectGetIntegerProperty(object, property, &value) != 0) return 0;
    return value;
}

// An entity has a source and a destination, but the box need not have both
// ports: the endpoint of the one it lacks is offline, so that no client
// sends where nothing leaves or waits where nothing comes.
void MarkMissingEndpoints(MIDIEntityRef entity, bool hasOut, bool hasIn) {
    if (const MIDIEndpointRef destination = MIDIEntityGetDestination(entity, 0); destination && !hasOut)
        MIDIObjectSetIntegerProperty(destination, kMIDIPropertyOffline, 1);
    if (const MIDIEndpointRef source = MIDIEntityGetSource(entity, 0); source && !hasIn)
        MIDIObjectSetIntegerProperty(source, kMIDIPropertyOffline, 1);
}

// The name comes back as a reference owned here, hence the release; a device whose name can't be
// read never matches.
bool NameIs(MIDIDeviceRef device, CFStringRef name) {
    CFStringRef deviceName = nullptr;
    if (MIDIObjectGetStringProperty(device, kMIDIPropertyName, &deviceName) != 0 || deviceName == nullptr) return false;
    const bool same = CFStringCompare(deviceName, name, 0) == kCFCompareEqualTo;
    CFRelease(deviceName);
    return same;
}

}  // namespace

bool Vade1394REZIDriver::CreateRequiredMIDIDevices(MIDIDeviceListRef devList) {
    const UInt32 boxes = BoxCount();
    for (UInt32 box = 0; box < boxes; ++box) {
        const UInt32 outPorts = OutPortCount(box);
        const UInt32 inPorts = InPortCount(box);
        mDevices[box] = 0;

        char text[128];
        snprintf(text, sizeof text, "Kestrane1394 MIDI %02d", int(box + 1));
        CFStringRef deviceName = MakeString(text);

        const ItemCount remembered = MIDIDeviceListGetNumberOfDevices(devList);
        for (ItemCount i = 0; i < remembered; ++i) {
            const MIDIDeviceRef candidate = MIDIDeviceListGetDevice(devList, i);
            if (NameIs(candidate, deviceName) && UInt32(IntegerProperty(candidate, kNumOutPortsProperty)) == outPorts &&
                UInt32(IntegerProperty(candidate, kNumInPortsProperty)) == inPorts) {
                mDevices[box] = candidate;
                break;
            }
        }

        if (mDevices[box] == 0) {
            const UInt32 entities = outPorts > inPorts ? outPorts : inPorts;
            CFStringRef manufacturer = MakeString(kManufacturer);
            MIDIDeviceRef device = 0;
            const OSStatus created = MIDIDeviceCreate(Self(), deviceName, manufacturer, deviceName, &device);
            CFRelease(manufacturer);
            if (created != 0) {
                fprintf(stderr, "Could not create device\n");
                CFRelease(deviceName);
                return false;
            }
            mDevices[box] = device;
            MIDIObjectSetIntegerProperty(device, kNumOutPortsProperty, SInt32(outPorts));
            MIDIObjectSetIntegerProperty(device, kNumInPortsProperty, SInt32(inPorts));
            for (UInt32 port = 1; port <= entities; ++port) {
                snprintf(text, sizeof text, "Kestrane1394 MIDI Device %02d Port %d", int(box + 1), int(port));
                CFStringRef entityName = MakeString(text);
                MIDIEntityRef entity = 0;
                const OSStatus added = MIDIDeviceAddEntity(device, entityName, false, 1, 1, &entity);
                CFRelease(entityName);
                if (added != 0) {
                    fprintf(stderr, "Could not create entity\n");
                    CFRelease(deviceName);
                    return false;
                }
            }
            MIDISetupAddDevice(device);
        }
        CFRelease(deviceName);

        const MIDIDeviceRef device = mDevices[box];
        ItemCount entities = MIDIDeviceGetNumberOfEntities(device);
        // Entities past the tables are published but carry no traffic.
        if (entities > ItemCount(kPorts)) entities = kPorts;
        for (ItemCount port = 0; port < entities; ++port) {
            const MIDIEntityRef entity = MIDIDeviceGetEntity(device, port);
            mEntities[box][port] = entity;
            if (const MIDIEndpointRef destination = MIDIEntityGetDestination(entity, 0))
                MIDIEndpointSetRefCons(destination, reinterpret_cast<void*>(uintptr_t(box)),
                                       reinterpret_cast<void*>(uintptr_t(port)));
            mSources[box][port] = MIDIEntityGetSource(entity, 0);
            mSourceEnabled[box][port] = 0;
            MarkMissingEndpoints(entity, port < outPorts, port < inPorts);
        }
        MIDIObjectSetIntegerProperty(device, kMIDIPropertyAdvanceScheduleTimeMuSec, 0);
        MIDIObjectSetIntegerProperty(device, kMIDIPropertyOffline, 0);
    }
    return true;
}

OSStatus Vade1394REZIDriver::EnableSource(MIDIEndpointRef src, Boolean enabled) {
    for (int box = 0; box < kBoxes; ++box) {
        for (int port = 0; port < kPorts; ++port) {
            if (mSources[box][port] != src) continue;
            // What messageBuffer holds does not matter while messageLength is 0.
            Kestrane::ParserState& parser = mParserState[box][port];
            parser.messageLength = 0;
            parser.bytesExpected = 0;
            parser.runningStatus = 0;
            parser.inSysEx = 0;
            mSourceEnabled[box][port] = enabled ? 1 : 0;
        }
    }
    // What waited in the ring while nobody listened is read now, not only
    // when the next byte arrives (which a full ring would never announce).
    // The server calls this on the thread of the notification's run loop,
    // so the pass does not overlap the one a notification runs.
    if (enabled) MIDIDataReceived();
    return 0;
}
