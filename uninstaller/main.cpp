// Olmar Uninstaller: confirms, obtains the administrator right and removes
// the installed receipt, application, MIDI plug-in and kernel extension.
#include <Carbon/Carbon.h>
#include <Security/Authorization.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "Authenticate.h"

namespace {

// StandardAlert takes Pascal strings, whose first byte is the length, written here in octal: \021
// is 17, the size of "Olmar Uninstaller". Changing a text means recounting it, with \n as one
// byte.
const unsigned char kTitle[] = "\021Olmar Uninstaller";
const unsigned char kConfirmText[] = "\073This will remove the Olmar drivers!\nDo you wish to proceed?";
const unsigned char kDoneText[] = "\047Kestrane1394 drivers have been removed.";
const unsigned char kNotFoundText[] = "\041No Olmar installation was found!\n";
const unsigned char kYes[] = "\003Yes";
const unsigned char kNo[] = "\002No";

const char kSearchCommand[] = "find /library/receipts/ -name \"Olmar.pkg\" -print";
const char kRemoveTool[] = "/bin/rm";
// Each path reaches rm as a single argument with no shell in between, so the spaces need no
// quoting. main spots repeats by comparing these pointers, not the text.
const char* const kRemovals[] = {
    "/library/receipts/Olmar.pkg",
    "/Applications/Olmar Control.app",
    "/Library/Audio/MIDI Drivers/Kestrane1394MidiPlugin.bundle",
    "/System/Library/Extensions/Kestrane1394Driver.kext",
};

const char kAuthFailed[] = "Olmar Uninstaller: Could not Authenticate\n";
const char kNotFoundLine[] = "Olmar Uninstaller: No Olmar installation was found\n";

// Runs "/bin/rm -rf path" with the administrator right and waits for it,
// so that a removal that failed is not reported as done.
bool Remove(AuthorizationRef authRef, const char* path) {
    // With -f, rm succeeds on a missing path, so an item that was never installed or is already
    // gone counts as removed.
    char* arguments[] = {const_cast<char*>("-rf"), const_cast<char*>(path), nullptr};
    pid_t pid = -1;
    if (AuthorizationExecuteWithPrivilegesAndPid(authRef, kRemoveTool, kAuthorizationFlagDefaults, arguments, nullptr,
                                                 &pid) != errAuthorizationSuccess)
        return false;
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries. Waiting for this pid alone leaves the
    // find process for pclose to collect.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A tool killed by a signal has no exit code, so WIFEXITED must be tested first.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The failure alert names every item left behind, as far as 255 bytes go.
void ShowFailure(const std::vector<const char*>& failed) {
    std::string text = "These items could not be removed:";
    for (const char* path : failed) text += std::string("\n") + path;
    // The length has to fit in the one leading byte. The heading takes 33 bytes and all four paths
    // with their newlines 169, so even the full list, at 202, is not cut.
    text.resize(std::min<size_t>(text.size(), 255));
    unsigned char explanation[256];
    explanation[0] = static_cast<unsigned char>(text.size());
    memcpy(explanation + 1, text.data(), text.size());
    SInt16 itemHit = 0;
    StandardAlert(kAlertCautionAlert, kTitle, explanation, nullptr, &itemHit);
}

}  // namespace

int main() {
    int exitStatus = 0;
    AuthorizationRef authRef = nullptr;
    SInt16 itemHit = 0;
    // Yes takes the OK slot and No the cancel slot, so the itemHit test below lets only Yes start
    // the removal.
    AlertStdAlertParamRec param = {true,
                                   false,
                                   nullptr,
                                   kYes,
                                   kNo,
                                   nullptr,
                                   kAlertStdAlertOKButton,
                                   kAlertStdAlertCancelButton,
                                   kWindowDefaultPosition};

    StandardAlert(kAlertCautionAlert, kTitle, kConfirmText, &param, &itemHit);
    if (itemHit == kAlertStdAlertOKButton) {
        if (!Authenticate(&authRef)) {
            fwrite(kAuthFailed, 1, sizeof kAuthFailed - 1, stderr);
        } else {
            bool found = false;
            std::vector<const char*> failed;
            // The search only decides whether an installation exists: its output is logged, while
            // the paths to delete come from kRemovals.
            if (FILE* search = popen(kSearchCommand, "r")) {
                char line[1024];
                while (fgets(line, sizeof line, search)) {
                    found = true;
                    size_t length = strlen(line);
                    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
                    fprintf(stderr, "Olmar Uninstaller: Now Processing: %s\n", line);
                    // Each line read runs the whole list, so with two matches a path is tried
                    // twice. The find check keeps one that fails both times from being listed
                    // twice.
                    for (const char* path : kRemovals) {
                        fprintf(stderr, "Olmar Uninstaller:\tRemoving %s\n", path);
                        if (!Remove(authRef, path) && std::find(failed.begin(), failed.end(), path) == failed.end())
                            failed.push_back(path);
                    }
                }
                pclose(search);
            }
            if (!found) {
                SInt16 ignored = 0;
                StandardAlert(kAlertCautionAlert, kTitle, kNotFoundText, nullptr, &ignored);
                fwrite(kNotFoundLine, 1, sizeof kNotFoundLine - 1, stderr);
            } else if (failed.empty()) {
                SInt16 ignored = 0;
                StandardAlert(kAlertCautionAlert, kTitle, kDoneText, nullptr, &ignored);
            } else {
                ShowFailure(failed);
                for (const char* path : failed) fprintf(stderr, "Olmar Uninstaller: Could not remove %s\n", path);
                exitStatus = 1;
            }
        }
    }
    // authRef is null if the user declined or creation failed, but it can be set after a failed
    // Authenticate, so the reference itself is tested here.
    if (authRef) AuthorizationFree(authRef, kAuthorizationFlagDefaults);
    return exitStatus;
}
