/*
 * Turns calls made through a C function table into virtual calls on a driver object. The caller
 * holds the address of the object's mFunctionTable field, and GetDriver gets from there back to
 * the object by an offset that the constructor records, so an object must exist before a table
 * entry is used. Lifetime follows mReferenceCount: it starts at one, rises in AddRef and on a
 * successful QueryInterface, and the Release that brings it to zero deletes the object.
 */
#include "DriverBase.h"

std::atomic<std::ptrdiff_t> MIDIDriver::sFunctionTableOffset{0};

// With an offset of 8, a reference of 0x1008 leads to the object at 0x1000.
MIDIDriver* MIDIDriver::GetDriver(void* ref) {
    return reinterpret_cast<MIDIDriver*>(static_cast<char*>(ref) -
                                         sFunctionTableOffset.load(std::memory_order_relaxed));
}

static HRESULT MIDIDriverQueryInterface(void* self, REFIID iid, LPVOID* ppv) {
    MIDIDriver* driver = MIDIDriver::GetDriver(self);
    CFUUIDRef interfaceID = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, iid);
    if (CFEqual(interfaceID, kMIDIDriverInterface2ID)) {
        // A reference is counted for the caller before the pointer is handed out, so the caller
        // owes a matching Release.
        driver->mFunctionTable->AddRef(self);
        *ppv = self;
        CFRelease(interfaceID);
        // Records that the version 2 interface was requested; asking for IUnknown leaves the field
        // alone.
        driver->mInterfaceVersion = 2;
        return S_OK;
    }
    if (CFEqual(interfaceID, IUnknownUUID)) {
        driver->mFunctionTable->AddRef(self);
        *ppv = self;
        CFRelease(interfaceID);
        return S_OK;
    }
    *ppv = nullptr;
    CFRelease(interfaceID);
    return E_NOINTERFACE;
}

static ULONG MIDIDriverAddRef(void* self) {
    MIDIDriver* driver = MIDIDriver::GetDriver(self);
    return ++driver->mReferenceCount;
}

static ULONG MIDIDriverRelease(void* self) {
    MIDIDriver* driver = MIDIDriver::GetDriver(self);
    // The count is kept in a local because the object may be gone by the time it is returned.
    const ULONG count = --driver->mReferenceCount;
    if (count == 0) delete driver;
    return count;
}

static OSStatus MIDIDriverFindDevices(MIDIDriverRef self, MIDIDeviceListRef devList) {
    return MIDIDriver::GetDriver(self)->FindDevices(devList);
}

static OSStatus MIDIDriverStart(MIDIDriverRef self, MIDIDeviceListRef devList) {
    return MIDIDriver::GetDriver(self)->Start(devList);
}

static OSStatus MIDIDriverStop(MIDIDriverRef self) { return MIDIDriver::GetDriver(self)->Stop(); }

static OSStatus MIDIDriverConfigure(MIDIDriverRef self, MIDIDeviceRef device) {
    return MIDIDriver::GetDriver(self)->Configure(device);
}

static OSStatus MIDIDriverSend(MIDIDriverRef self, const MIDIPacketList* pktlist, void* destRefCon1,
                               void* destRefCon2) {
    return MIDIDriver::GetDriver(self)->Send(pktlist, destRefCon1, destRefCon2);
}

static OSStatus MIDIDriverEnableSource(MIDIDriverRef self, MIDIEndpointRef src, Boolean enabled) {
    return MIDIDriver::GetDriver(self)->EnableSource(src, enabled != 0);
}

static OSStatus MIDIDriverFlush(MIDIDriverRef self, MIDIEndpointRef dest, void* destRefCon1, void* destRefCon2) {
    return MIDIDriver::GetDriver(self)->Flush(dest, destRefCon1, destRefCon2);
}

static OSStatus MIDIDriverMonitor(MIDIDriverRef self, MIDIEndpointRef dest, const MIDIPacketList* pktlist) {
    return MIDIDriver::GetDriver(self)->Monitor(dest, pktlist);
}

// Entries are positional and must follow the member order of MIDIDriverInterface; the leading null
// fills the reserved slot COM puts before QueryInterface.
MIDIDriverInterface MIDIDriverInterfaceFtbl = {
    nullptr,         MIDIDriverQueryInterface, MIDIDriverAddRef,    MIDIDriverRelease, MIDIDriverFindDevices,
    MIDIDriverStart, MIDIDriverStop,           MIDIDriverConfigure, MIDIDriverSend,    MIDIDriverEnableSource,
    MIDIDriverFlush, MIDIDriverMonitor,
};

MIDIDriver::MIDIDriver(CFUUIDRef factoryID) {
    mFunctionTable = &MIDIDriverInterfaceFtbl;
    mFactory = factoryID;
    // Measured on a live object, since offsetof isn't guaranteed for a class with virtual
    // functions.
    sFunctionTableOffset.store(reinterpret_cast<char*>(&mFunctionTable) - reinterpret_cast<char*>(this),
                               std::memory_order_relaxed);
    // Tells CFPlugIn that the factory has a live instance; the destructor takes this back.
    CFPlugInAddInstanceForFactory(factoryID);
    // The creator holds this first reference.
    mReferenceCount = 1;
    mInterfaceVersion = 0;
}

MIDIDriver::~MIDIDriver() {
    if (mFactory) CFPlugInRemoveInstanceForFactory(mFactory);
}

// The defaults do nothing and report success, so a subclass overrides only the calls it handles.
OSStatus MIDIDriver::FindDevices(MIDIDeviceListRef) { return 0; }
OSStatus MIDIDriver::Start(MIDIDeviceListRef) { return 0; }
OSStatus MIDIDriver::Stop() { return 0; }
OSStatus MIDIDriver::Configure(MIDIDeviceRef) { return 0; }
OSStatus MIDIDriver::Send(const MIDIPacketList*, void*, void*) { return 0; }
OSStatus MIDIDriver::EnableSource(MIDIEndpointRef, Boolean) { return 0; }
OSStatus MIDIDriver::Flush(MIDIEndpointRef, void*, void*) { return 0; }
OSStatus MIDIDriver::Monitor(MIDIEndpointRef, const MIDIPacketList*) { return 0; }
