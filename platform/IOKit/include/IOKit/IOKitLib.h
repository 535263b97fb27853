// The user-space side of IOKit: finding services in the registry, opening
// user clients, calling their methods, mapping their memory and receiving
// their notifications. Handles are 32-bit names, 0 meaning none.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>
#include <stdint.h>

CF_EXTERN_C_BEGIN

typedef uint32_t mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_service_t;
typedef io_object_t io_connect_t;
typedef mach_port_t task_port_t;
typedef uint32_t IOOptionBits;
typedef uint32_t IOItemCount;
typedef uint32_t IOByteCount;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;
typedef char io_name_t[128];

// Scalars travel pointer-wide, so that a callback address and a reference
// fit in one scalar each on a 64-bit host. Every scalar passed through the
// variadic arguments of the IOConnectMethodScalar* calls is an
// io_user_scalar_t, every scalar output an io_user_scalar_t*.
typedef uintptr_t io_user_scalar_t;

#define MACH_PORT_NULL 0
#define IO_OBJECT_NULL 0

CF_EXPORT extern const mach_port_t kIOMasterPortDefault;
CF_EXPORT mach_port_t mach_task_self(void);
CF_EXPORT kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t* masterPort);

// ---- Objects, matching, iterators -----------------------------------------------

CF_EXPORT kern_return_t IOObjectRelease(io_object_t object);
CF_EXPORT kern_return_t IOObjectRetain(io_object_t object);
CF_EXPORT io_object_t IOIteratorNext(io_iterator_t iterator);

// A dictionary that matches services of the class; further keys added to it
// must equal the service's properties exactly.
CF_EXPORT CFMutableDictionaryRef IOServiceMatching(const char* className);
// Consumes one reference to the dictionary.
CF_EXPORT kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching,
                                                     io_iterator_t* existing);

// ---- User clients ------------------------------------------------------------------

CF_EXPORT kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type,
                                      io_connect_t* connect);
// Also unmaps the memory mapped through the connection.
CF_EXPORT kern_return_t IOServiceClose(io_connect_t connect);

// Variadic arguments: the scalar inputs (io_user_scalar_t), then the outputs
// (io_user_scalar_t*).
CF_EXPORT kern_return_t IOConnectMethodScalarIScalarO(io_connect_t connect, uint32_t selector,
                                                      IOItemCount scalarInputCount, IOItemCount scalarOutputCount, ...);
// structureSize: in, the output buffer's capacity; out, the bytes returned.
// Variadic arguments: the scalar inputs (io_user_scalar_t), then the output
// buffer (void*).
CF_EXPORT kern_return_t IOConnectMethodScalarIStructureO(io_connect_t connect, uint32_t selector,
                                                         IOItemCount scalarInputCount, IOByteCount* structureSize, ...);
CF_EXPORT kern_return_t IOConnectMethodStructureIStructureO(io_connect_t connect, uint32_t selector,
                                                            IOItemCount structureInputSize,
                                                            IOByteCount* structureOutputSize, void* inputStructure,
                                                            void* outputStructure);

#define kIOMapAnywhere 0x00000001
CF_EXPORT kern_return_t IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, task_port_t intoTask,
                                           vm_address_t* atAddress, vm_size_t* ofSize, IOOptionBits options);

// ---- Notifications -----------------------------------------------------------------

typedef struct IONotificationPort* IONotificationPortRef;

CF_EXPORT IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort);
// Also removes the port's run-loop source from every run loop.
CF_EXPORT void IONotificationPortDestroy(IONotificationPortRef notify);
CF_EXPORT CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
CF_EXPORT mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify);

CF_EXPORT kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port,
                                                     uintptr_t reference);

// The completion that a user client posts on its notification port.
typedef void (*IOAsyncCallback0)(void* refcon, IOReturn result);

#define kIOPublishNotification "IOServicePublish"
#define kIOFirstPublishNotification "IOServiceFirstPublish"
#define kIOTerminatedNotification "IOServiceTerminate"

typedef void (*IOServiceMatchingCallback)(void* refcon, io_iterator_t iterator);

// Consumes one reference to the dictionary. The notification is armed once
// the returned iterator has been drained; until then nothing is delivered.
CF_EXPORT kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
                                                         CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                                         void* refCon, io_iterator_t* notification);

CF_EXTERN_C_END
