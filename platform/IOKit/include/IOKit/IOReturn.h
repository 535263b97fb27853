// The result codes of IOKit calls (IOReturn) and of the kernel calls beneath
// them (kern_return_t); 0 is success.
#pragma once

#include <stdint.h>

typedef int kern_return_t;
typedef kern_return_t IOReturn;

#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5

#define kIOReturnSuccess 0
#define kIOReturnError ((IOReturn)0xe00002bc)
#define kIOReturnNoMemory ((IOReturn)0xe00002bd)
#define kIOReturnNoResources ((IOReturn)0xe00002be)
#define kIOReturnBadArgument ((IOReturn)0xe00002c2)
#define kIOReturnNotPrivileged ((IOReturn)0xe00002c1)
#define kIOReturnUnsupported ((IOReturn)0xe00002c7)
#define kIOReturnNoDevice ((IOReturn)0xe00002c0)
#define kIOReturnNotOpen ((IOReturn)0xe00002cd)
#define kIOReturnNotPermitted ((IOReturn)0xe00002e2)
#define kIOReturnIPCError ((IOReturn)0xe00002ca)
#define kIOReturnNotResponding ((IOReturn)0xe00002ed)
