// Opening olmar-sim's services through the IOKit stand-in, the way the
// plug-in and the panel find and open the user client.
#pragma once

#include "KernelInterface.h"

#include <IOKit/IOKitLib.h>

#include <cstddef>

namespace olmar::test {

// What opening the first service of a class gave: how many services
// matched, the open's result (kIOReturnNoDevice when none did) and the
// connection.
struct OpenedService {
    size_t matched = 0;
    IOReturn result = kIOReturnNoDevice;
    io_connect_t connect = 0;
};

inline OpenedService OpenService(const char* serviceClass, uint32_t type = Kestrane::kUserClientType) {
    OpenedService opened;
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(serviceClass), &it) != kIOReturnSuccess)
        return opened;
    while (io_object_t service = IOIteratorNext(it)) {
        if (opened.matched++ == 0) opened.result = IOServiceOpen(service, mach_task_self(), type, &opened.connect);
        IOObjectRelease(service);
    }
    IOObjectRelease(it);
    return opened;
}

// A connection to the user client, or 0.
inline io_connect_t OpenUserClient() { return OpenService(Kestrane::kServiceClassName).connect; }

}  // namespace olmar::test
