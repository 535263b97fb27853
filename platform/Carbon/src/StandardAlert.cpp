// StandardAlert: a dialog through the olmar-alert helper when a display is
// there, a prompt on the terminal otherwise. The dialog lives in its own
// program so that this library does not carry a second copy of JUCE into
// processes that already link one.
#include <Carbon/Carbon.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr OSErr kNoAnswer = -1;
constexpr int kItemCount = 3;

struct Alert {
    AlertType type = kAlertPlainAlert;
    std::string error;
    std::string explanation;
    std::string buttons[kItemCount];  // by item number - 1; empty: no such button
    int defaultItem = kAlertStdAlertOKButton;
    int cancelItem = 0;
};

std::string FromPascal(ConstStr255Param text) {
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text) + 1, text[0]);
}

Alert Describe(AlertType type, ConstStr255Param error, ConstStr255Param explanation,
               const AlertStdAlertParamRec* param) {
    Alert alert;
    alert.type = type;
    alert.error = FromPascal(error);
    alert.explanation = FromPascal(explanation);
    alert.buttons[0] = "OK";
    if (!param) return alert;

    if (param->defaultText) alert.buttons[0] = FromPascal(param->defaultText);
    alert.buttons[1] = FromPascal(param->cancelText);
    alert.buttons[2] = FromPascal(param->otherText);
    auto exists = [&](int item) { return item >= 1 && item <= kItemCount && !alert.buttons[item - 1].empty(); };
    if (exists(param->defaultButton)) alert.defaultItem = param->defaultButton;
    if (exists(param->cancelButton)) alert.cancelItem = param->cancelButton;
    return alert;
}

// ---- Terminal ----------------------------------------------------------------------

void WriteLines(const std::string& text) {
    if (text.empty()) return;
    fputs(text.c_str(), stdout);
    if (text.back() != '\n') fputc('\n', stdout);
}

std::string Trim(const std::string& s) {
    size_t begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    size_t end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

// The item number of the answer, or 0 for an answer that names no button.
int ItemFor(const Alert& alert, const std::string& answer) {
    if (answer.empty()) return alert.defaultItem;
    for (int item = 1; item <= kItemCount; ++item) {
        const std::string& text = alert.buttons[item - 1];
        if (!text.empty() && strcasecmp(text.c_str(), answer.c_str()) == 0) return item;
    }
    return 0;
}

int AskOnTerminal(const Alert& alert) {
    WriteLines(alert.error);
    WriteLines(alert.explanation);
    std::string choices;
    for (int item = 1; item <= kItemCount; ++item) {
        const std::string& text = alert.buttons[item - 1];
        if (text.empty()) continue;
        if (!choices.empty()) choices += " / ";
        choices += text;
        if (item == alert.defaultItem) choices += " (default)";
    }
    char* line = nullptr;
    size_t capacity = 0;
    int item = 0;
    while (item == 0) {
        fprintf(stdout, "%s: ", choices.c_str());
        fflush(stdout);
        if (getline(&line, &capacity, stdin) < 0) {
            fputc('\n', stdout);
            break;
        }
        // Piped answers are not echoed; end the prompt's line for them.
        if (!isatty(STDIN_FILENO)) fputc('\n', stdout);
        item = ItemFor(alert, Trim(line));
        if (item == 0) fprintf(stdout, "Please answer with one of the buttons.\n");
    }
    fflush(stdout);
    free(line);
    return item;
}

// ---- Dialog ------------------------------------------------------------------------

// olmar-alert lies beside this library.
std::string HelperPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&StandardAlert), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1) + "olmar-alert";
}

// The item chosen in the dialog, 0 when it was closed without a choice,
// or -1 when no dialog could be shown.
int AskInDialog(const Alert& alert) {
    const char* display = getenv("DISPLAY");
    if (!display || !*display) return -1;
    std::string helper = HelperPath();
    if (helper.empty() || access(helper.c_str(), X_OK) != 0) return -1;

    std::string type = std::to_string(alert.type);
    std::string defaultItem = std::to_string(alert.defaultItem);
    std::string cancelItem = std::to_string(alert.cancelItem);
    std::vector<char*> argv = {helper.data(),
                               type.data(),
                               const_cast<char*>(alert.error.c_str()),
                               const_cast<char*>(alert.explanation.c_str()),
                               defaultItem.data(),
                               cancelItem.data()};
    for (const std::string& button : alert.buttons) argv.push_back(const_cast<char*>(button.c_str()));
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The caller's error stream is its own (the toolkit chats there).
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int err = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (err != 0) {
        close(out[0]);
        return -1;
    }
    std::string reply;
    char buffer[64];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // The answer line counts even if the helper stumbled on its way out.
    if (reply.size() != 2 || reply[1] != '\n' || reply[0] < '0' || reply[0] > '0' + kItemCount) return -1;
    return reply[0] - '0';
}

}  // namespace

extern "C" OSErr StandardAlert(AlertType alertType, ConstStr255Param error, ConstStr255Param explanation,
                               const AlertStdAlertParamRec* param, SInt16* outItemHit) {
    Alert alert = Describe(alertType, error, explanation, param);
    int item = AskInDialog(alert);
    if (item < 0) item = AskOnTerminal(alert);
    if (item == 0) return kNoAnswer;
    if (outItemHit) *outItemHit = static_cast<SInt16>(item);
    return 0;
}
