/*
 * Grants one administrator right to a reference and starts tools with it. AuthorizationCreate
 * makes the reference, AuthorizationCopyRights sets its admin flag through ObtainAdmin, and the
 * execute calls refuse to run until that flag is set. Both the polkit question and the tool itself
 * go through Spawn, but only the question is waited for here. The flag lives in this process alone
 * and changes no user id, so a tool started by a non-root caller still goes through pkexec.
 */
#include <Security/Authorization.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// The state behind an AuthorizationRef. Created without the right; ObtainAdmin is the one place
// that sets admin, and nothing clears it while the reference lives.
struct AuthorizationOpaqueRef {
    UInt32 magic;
    bool admin;  // "system.privilege.admin" granted
};

namespace {

constexpr UInt32 kRefMagic = 0x41757468;  // 'Auth'
// Bits 0 to 4, the five flags of the header: 1 + 2 + 4 + 8 + 16 = 31. A flag added there must be
// added here too, or the calls answer errAuthorizationInvalidFlags.
constexpr AuthorizationFlags kKnownFlags = 0x1F;
// A fixed path: a PATH lookup would let the caller's environment choose
// which program gets to grant administrator rights.
constexpr const char* kPkexec = "/usr/bin/pkexec";
// Does nothing and exits 0, so pkexec's exit status tells only whether polkit agreed.
constexpr const char* kTrue = "/bin/true";

bool Valid(AuthorizationRef ref) { return ref && ref->magic == kRefMagic; }

// The effective user id counts, so a set-user-ID root program passes as root here.
bool RunningAsRoot() { return geteuid() == 0; }

// Spawns argv[0] with the given descriptor as standard input and output
// (or the caller's own streams when ioFd < 0); quiet sends its output and
// errors to /dev/null.
int Spawn(const std::vector<const char*>& argv, int ioFd, pid_t* pid, bool quiet = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they are added. dup2 leaves its copy without
    // close-on-exec, so streams 0 and 1 survive the exec while a descriptor opened with
    // SOCK_CLOEXEC goes away.
    if (ioFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, ioFd, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ioFd, STDOUT_FILENO);
    }
    // Standard input is left alone. These come after the dup2 calls, so /dev/null would win over
    // ioFd for standard output if both were asked for.
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // posix_spawn wants a null-terminated array of non-const pointers. Only the pointers are
    // copied; the strings stay the caller's and must last until the call returns.
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    // Gives back an error number rather than setting errno; 0 means the child was started, and
    // says nothing of how it ends.
    int err = posix_spawn(pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

// The exit status of the child, 0 to 255, or -1 when it was killed by a signal or could not be
// waited for. AskPolkit takes -1 as a denial.
int WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal handled by the caller may interrupt the wait; giving up then would leave the
        // child unreaped and its answer lost.
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks polkit whether this user may act as an administrator. pkexec's own
// complaints stay off the caller's error stream, which belongs to the
// caller; its password prompt goes to the terminal, not to those streams.
OSStatus AskPolkit() {
    pid_t pid = -1;
    if (Spawn({kPkexec, kTrue}, -1, &pid, true) != 0) return errAuthorizationDenied;
    switch (WaitFor(pid)) {
    case 0: return errAuthorizationSuccess;
    case 126: return errAuthorizationCanceled;  // the dialog was dismissed
    // Takes in 127, any other status and the -1 of WaitFor: whatever is not a clear yes is a no.
    default: return errAuthorizationDenied;
    }
}

// Goes from the cheapest answer to the dearest: a right already held, then root, then the user.
// The flags matter only for the last, so a held right succeeds even with flags of 0.
OSStatus ObtainAdmin(AuthorizationRef ref, AuthorizationFlags flags) {
    if (ref->admin) return errAuthorizationSuccess;
    if (RunningAsRoot()) {
        ref->admin = true;
        return errAuthorizationSuccess;
    }
    // Both flags are needed to ask. With neither given, the missing kAuthorizationFlagExtendRights
    // decides, and the answer is errAuthorizationDenied.
    if (!(flags & kAuthorizationFlagExtendRights)) return errAuthorizationDenied;
    if (!(flags & kAuthorizationFlagInteractionAllowed)) return errAuthorizationInteractionNotAllowed;
    OSStatus status = AskPolkit();
    if (status == errAuthorizationSuccess) ref->admin = true;
    return status;
}

// Copies names and flags but no values; valueLength and value stay zero from calloc. The memory
// comes from calloc and strdup because AuthorizationFreeItemSet gives it back with free. An empty
// list yields a set with count 0 and null items, not a null pointer.
AuthorizationItemSet* CopySet(const std::vector<const AuthorizationItem*>& items) {
    auto* set = static_cast<AuthorizationItemSet*>(calloc(1, sizeof(AuthorizationItemSet)));
    if (!set) return nullptr;
    if (!items.empty()) {
        set->items = static_cast<AuthorizationItem*>(calloc(items.size(), sizeof(AuthorizationItem)));
        if (!set->items) {
            free(set);
            return nullptr;
        }
    }
    for (const AuthorizationItem* item : items) {
        AuthorizationItem& copy = set->items[set->count++];
        copy.name = strdup(item->name);
        copy.flags = item->flags;
    }
    return set;
}

}  // namespace

extern "C" {

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
    if (flags & ~kKnownFlags) return errAuthorizationInvalidFlags;
    auto* ref = new (std::nothrow) AuthorizationOpaqueRef{kRefMagic, false};
    if (!ref) return errAuthorizationInternal;
    OSStatus status = errAuthorizationSuccess;
    // A failure here does not end the call: the reference is still handed over, and the caller
    // must free it even though the status is an error.
    if (rights && rights->count > 0) status = AuthorizationCopyRights(ref, rights, environment, flags, nullptr);
    if (authorization) {
        *authorization = ref;
    } else {
        // With nowhere to store the reference, the call serves as a one-time question: the status
        // is the answer and nothing is left to free.
        AuthorizationFree(ref, kAuthorizationFlagDefaults);
    }
    return status;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment*, AuthorizationFlags flags,
                                 AuthorizationItemSet** authorizedRights) {
    if (!Valid(authorization)) return errAuthorizationInvalidRef;
    if (!rights || (rights->count > 0 && !rights->items)) return errAuthorizationInvalidSet;
    if (flags & ~kKnownFlags) return errAuthorizationInvalidFlags;

    // Holds pointers into the caller's set, so that CopySet copies just the items that were
    // granted.
    std::vector<const AuthorizationItem*> granted;
    for (UInt32 i = 0; i < rights->count; ++i) {
        const AuthorizationItem& item = rights->items[i];
        if (!item.name) return errAuthorizationInvalidSet;
        // Any name but the administrator right is denied without asking polkit.
        OSStatus status = std::strcmp(item.name, kAuthorizationRightExecute) == 0 ? ObtainAdmin(authorization, flags)
                                                                                  : errAuthorizationDenied;
        if (status == errAuthorizationSuccess) {
            granted.push_back(&item);
        } else if (!(flags & kAuthorizationFlagPartialRights) || status == errAuthorizationCanceled) {
            return status;
        }
    }
    if (authorizedRights) {
        *authorizedRights = CopySet(granted);
        if (!*authorizedRights) return errAuthorizationInternal;
    }
    return errAuthorizationSuccess;
}

OSStatus AuthorizationFreeItemSet(AuthorizationItemSet* set) {
    if (!set) return errAuthorizationInvalidSet;
    // Frees names with free, so this fits sets made by CopySet, not ones a caller filled with
    // string literals.
    for (UInt32 i = 0; i < set->count; ++i) free(const_cast<char*>(set->items[i].name));
    free(set->items);
    free(set);
    return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
    if (!Valid(authorization)) return errAuthorizationInvalidRef;
    if (flags & ~kKnownFlags) return errAuthorizationInvalidFlags;
    authorization->magic = 0;
    delete authorization;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationExecuteWithPrivilegesAndPid(AuthorizationRef authorization, const char* pathToTool,
                                                  AuthorizationFlags options, char* const* arguments,
                                                  FILE** communicationsPipe, pid_t* outPid) {
    if (!Valid(authorization)) return errAuthorizationInvalidRef;
    if (!pathToTool) return errAuthorizationInvalidPointer;
    if (options != 0) return errAuthorizationInvalidFlags;
    if (!authorization->admin) return errAuthorizationDenied;
    // Both execv and pkexec need the tool's full path.
    if (pathToTool[0] != '/') return errAuthorizationToolExecuteFailure;

    // For "/opt/tool" with the argument "-v", root runs {"/opt/tool", "-v"} and anyone else
    // {"/usr/bin/pkexec", "/opt/tool", "-v"}. A null argument list counts as an empty one.
    std::vector<const char*> argv;
    if (!RunningAsRoot()) argv.push_back(kPkexec);
    argv.push_back(pathToTool);
    for (char* const* a = arguments; a && *a; ++a) argv.push_back(*a);

    // Stays at -1 when no pipe is wanted, which tells Spawn to keep the caller's streams.
    int fds[2] = {-1, -1};
    if (communicationsPipe && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return errAuthorizationInternal;

    pid_t pid = -1;
    int err = Spawn(argv, fds[1], &pid);
    // The child has its own copies by now. Kept open here, this end would stop the caller from
    // ever reading end of file after the tool exits.
    if (fds[1] >= 0) close(fds[1]);
    if (err != 0) {
        if (fds[0] >= 0) close(fds[0]);
        return errAuthorizationToolExecuteFailure;
    }
    if (communicationsPipe) {
        *communicationsPipe = fdopen(fds[0], "r+");
        if (!*communicationsPipe) {
            close(fds[0]);
            return errAuthorizationInternal;
        }
    }
    // Written only on success; after an error the caller's variable is unchanged.
    if (outPid) *outPid = pid;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe) {
    return AuthorizationExecuteWithPrivilegesAndPid(authorization, pathToTool, options, arguments, communicationsPipe,
                                                    nullptr);
}

}  // extern "C"
