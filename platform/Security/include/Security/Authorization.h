// Authorization Services: the administrator right as Linux grants it.
//
// The one right this stand-in knows is "system.privilege.admin". A process
// running as root holds it at once. Any other process asks polkit for it by
// running "/usr/bin/pkexec /bin/true", which lets polkit ask the user for an
// administrator's password; a cancelled or refused request, or no pkexec at
// all, is a failure. Privileged tools are started with an argument vector
// (execv), never through a shell: directly when running as root, otherwise
// as "/usr/bin/pkexec TOOL ARGS...", so polkit checks every run again.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <stdio.h>
#include <sys/types.h>

CF_EXTERN_C_BEGIN

typedef struct AuthorizationOpaqueRef* AuthorizationRef;
typedef const char* AuthorizationString;
typedef UInt32 AuthorizationFlags;

enum {
    kAuthorizationFlagDefaults = 0,
    kAuthorizationFlagInteractionAllowed = 1 << 0,  // the user may be asked
    kAuthorizationFlagExtendRights = 1 << 1,  // obtain rights not yet held
    kAuthorizationFlagPartialRights = 1 << 2,  // grant what can be granted
    kAuthorizationFlagDestroyRights = 1 << 3,  // on free: drop granted rights
    kAuthorizationFlagPreAuthorize = 1 << 4,  // obtain now, use later
};

typedef struct AuthorizationItem {
    AuthorizationString name;
    size_t valueLength;
    void* value;
    UInt32 flags;
} AuthorizationItem;

typedef struct AuthorizationItemSet {
    UInt32 count;
    AuthorizationItem* items;
} AuthorizationItemSet;

typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

#define kAuthorizationRightExecute "system.privilege.admin"

enum {
    errAuthorizationSuccess = 0,
    errAuthorizationInvalidSet = -60001,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationInvalidPointer = -60004,
    errAuthorizationDenied = -60005,
    errAuthorizationCanceled = -60006,
    errAuthorizationInteractionNotAllowed = -60007,
    errAuthorizationInternal = -60008,
    errAuthorizationInvalidFlags = -60011,
    errAuthorizationToolExecuteFailure = -60031,
};

// Creates a reference; with rights given, obtains them as
// AuthorizationCopyRights would (the reference is kept even when that fails).
CF_EXPORT OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                                       AuthorizationFlags flags, AuthorizationRef* authorization);

// Obtains every right of the set for the reference. Without
// kAuthorizationFlagExtendRights only rights already held succeed; asking
// polkit needs kAuthorizationFlagInteractionAllowed. authorizedRights may be
// null; otherwise it receives a copy of the set (free it with
// AuthorizationFreeItemSet).
CF_EXPORT OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                           const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                           AuthorizationItemSet** authorizedRights);

CF_EXPORT OSStatus AuthorizationFreeItemSet(AuthorizationItemSet* set);

// Frees the reference. Granted rights outlive it here unless
// kAuthorizationFlagDestroyRights is given (polkit keeps its own record).
CF_EXPORT OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// Starts pathToTool with the null-terminated argument list, with
// administrator rights; the reference must hold "system.privilege.admin".
// options must be 0. With communicationsPipe, the tool's standard input
// and output are one end of a socket pair, returned as a FILE* opened for
// reading and writing; without it the tool shares the caller's standard
// streams (pkexec may ask for the password there). The call does not
// wait for the tool; its child process is reaped by whoever waits for it
// (see the extension below) or left to the caller's SIGCHLD handling.
CF_EXPORT OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                                      AuthorizationFlags options, char* const* arguments,
                                                      FILE** communicationsPipe);

// Extension of this stand-in: as AuthorizationExecuteWithPrivileges, and
// stores the child's process id in *outPid so that the caller can wait for
// the tool with waitpid and read its exit status. When not running as root
// the child is pkexec, whose status is the tool's, or 126 / 127 when polkit
// refused or could not ask. outPid may be null.
CF_EXPORT OSStatus AuthorizationExecuteWithPrivilegesAndPid(AuthorizationRef authorization, const char* pathToTool,
                                                            AuthorizationFlags options, char* const* arguments,
                                                            FILE** communicationsPipe, pid_t* outPid);

CF_EXTERN_C_END
