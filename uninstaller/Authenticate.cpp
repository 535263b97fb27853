/*
 * Creates an empty authorization reference, then requests the execute right on it, which may
 * prompt the user.
 */
#include "Authenticate.h"

bool Authenticate(AuthorizationRef* outAuthRef) {
    const AuthorizationFlags flags =
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

    *outAuthRef = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, flags, outAuthRef) != errAuthorizationSuccess) return false;

    AuthorizationItem right = {kAuthorizationRightExecute, 0, nullptr, 0};
    AuthorizationRights rights = {1, &right};
    // On refusal the reference stays allocated, so the caller must still free it.
    return AuthorizationCopyRights(*outAuthRef, &rights, nullptr, flags, nullptr) == errAuthorizationSuccess;
}
