// Olmar Uninstaller: confirms, obtains the administrator right and removes
// the installed receipt, application, MIDI plug-in and kernel extension (on
// this layout olmar-sim), under the prefix it was installed with.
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
#include "OlmarInstall.h"

namespace {

// These are Pascal strings: the first byte is the length, written in octal. Here \021 is 17, the
// characters in "Olmar Uninstaller". Whoever edits a text must recount it.
const unsigned char kTitle[] = "\021Olmar Uninstaller";
const unsigned char kConfirmText[] = "\073This will remove the Olmar drivers!\nDo you wish to proceed?";
const unsigned char kDoneText[] = "\047Kestrane1394 drivers have been removed.";
// \041 is 33: 32 visible characters and the newline, which counts too.
const unsigned char kNotFoundText[] = "\041No Olmar installation was found!\n";
const unsigned char kYes[] = "\003Yes";
const unsigned char kNo[] = "\002No";

const char kRemoveTool[] = "/bin/rm";

// The folder for a shell's command line, in single quotes.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    // Within single quotes the shell treats only the quote itself as special. Each one closes the
    // string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string SearchCommand(const std::string& prefix) {
    // The trailing slash lets find enter the folder even if it is a symbolic link. The quotes
    // around the pattern keep the shell from changing it.
    return "find " + ShellQuoted(prefix + "/" + olmar::install::kReceiptsDir + "/") + " -name \"Olmar.pkg\" -print";
}

// The list depends on the prefix alone, so every receipt found leads to the same five paths, and
// one in a subfolder is not among them.
std::vector<std::string> Removals(const std::string& prefix) {
    using namespace olmar::install;
    return {
        prefix + "/" + kReceiptsDir + "/Olmar.pkg",
        prefix + "/" + kBinDir + "/Olmar Control",
        prefix + "/" + kAppsDir + "/Olmar Control.desktop",
        prefix + "/" + kDriversDir + "/Kestrane1394MidiPlugin.bundle",
        prefix + "/" + kBinDir + "/olmar-sim",
    };
}

// Must stay an array, not a pointer: the fwrite in main takes its length from sizeof, less one for
// the terminator.
const char kAuthFailed[] = "Olmar Uninstaller: Could not Authenticate\n";
const char kNotFoundLine[] = "Olmar Uninstaller: No Olmar installation was found\n";

// Runs "/bin/rm -rf path" with the administrator right and waits for it,
// so that a removal that failed is not reported as done.
bool Remove(AuthorizationRef authRef, const std::string& path) {
    // The tool's name is not part of this list, which starts with the first real argument and must
    // end with a null pointer.
    char* arguments[] = {const_cast<char*>("-rf"), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    if (AuthorizationExecuteWithPrivilegesAndPid(authRef, kRemoveTool, kAuthorizationFlagDefaults, arguments, nullptr,
                                                 &pid) != errAuthorizationSuccess)
        return false;
    int status = 0;
    // A signal can interrupt the wait, which is then simply repeated; any other error counts as a
    // failed removal.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // rm killed by a signal counts as failed. A path that does not exist gives 0 because of -f, so
    // repeating a removal is harmless.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The failure alert names every item left behind, as far as 255 bytes go.
void ShowFailure(const std::vector<std::string>& failed) {
    std::string text = "These items could not be removed:";
    for (const std::string& path : failed) text += "\n" + path;
    // The length has to fit in one byte, so a longer list is cut at 255, possibly in the middle of
    // a path. The buffer holds that byte and up to 255 characters.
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
    // Stays 0 when the input ends without an answer. That matches neither button, so nothing is
    // removed and the status is 0.
    SInt16 itemHit = 0;
    // Yes is item 1 and the default, so a bare Return confirms; No is item 2, the cancel button.
    // There is no third button.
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
            std::vector<std::string> failed;
            const std::string prefix = olmar::InstallPrefix();
            if (FILE* search = popen(SearchCommand(prefix).c_str(), "r")) {
                char line[1024];
                // fgets takes at most 1023 characters, so a longer path arrives in pieces, each
                // handled as a receipt of its own. Only the last piece has a newline to strip.
                while (fgets(line, sizeof line, search)) {
                    found = true;
                    size_t length = strlen(line);
                    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
                    fprintf(stderr, "Olmar Uninstaller: Now Processing: %s\n", line);
                    for (const std::string& path : Removals(prefix)) {
                        fprintf(stderr, "Olmar Uninstaller:\tRemoving %s\n", path.c_str());
                        // The same path can fail again for a second receipt, and the search keeps
                        // it from being listed twice.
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
                // Unlike the alert, this list is never cut short.
                for (const std::string& path : failed)
                    fprintf(stderr, "Olmar Uninstaller: Could not remove %s\n", path.c_str());
                exitStatus = 1;
            }
        }
    }
    // Authenticate may leave a reference even when it fails, so the release stands outside both
    // branches, and after the last Remove, which still needs it.
    if (authRef) AuthorizationFree(authRef, kAuthorizationFlagDefaults);
    return exitStatus;
}
