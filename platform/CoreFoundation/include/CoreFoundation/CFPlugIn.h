// Factory instance registry. A plug-in's object registers itself as an
// instance of its factory while it lives, so the host keeps the plug-in's
// code loaded until the count falls back to 0.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFUUID.h>

CF_EXTERN_C_BEGIN

CF_EXPORT void CFPlugInAddInstanceForFactory(CFUUIDRef factoryID);
CF_EXPORT void CFPlugInRemoveInstanceForFactory(CFUUIDRef factoryID);

// Stand-in extension for hosts: the live instances of a factory.
CF_EXPORT CFIndex CFPlugInGetInstanceCountForFactory(CFUUIDRef factoryID);

CF_EXTERN_C_END
