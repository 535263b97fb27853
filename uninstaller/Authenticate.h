// The administrator right the uninstaller needs before it removes anything.
#pragma once

#include <Security/Authorization.h>

// Obtains the administrator right, asking the user if the system needs to.
// *outAuthRef holds the reference whenever one was created, also on failure.
bool Authenticate(AuthorizationRef* outAuthRef);
