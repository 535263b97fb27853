// The authorization stand-in: the administrator right for root and for a
// user whom polkit does not let in, and tools started with an argument vector.
#include <gtest/gtest.h>

#include <Security/Authorization.h>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr AuthorizationFlags kAsk =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

// Asks for a single right without a value and drops the granted set, leaving just the status to
// compare.
OSStatus CopyRight(AuthorizationRef ref, const char* name, AuthorizationFlags flags) {
    AuthorizationItem item = {name, 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    return AuthorizationCopyRights(ref, &rights, nullptr, flags, nullptr);
}

// Gives -1 both for a failed wait and for a death by signal, which no real exit status (0 to 255)
// can be mistaken for.
int WaitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets a new reference, so a right granted in one test is not carried by the reference
// of the next. TearDown also runs after a skipped SetUp, when mRef is still null.
class AsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAsk, &mRef), errAuthorizationSuccess);
    }
    void TearDown() override {
        if (mRef) {
            EXPECT_EQ(AuthorizationFree(mRef, kAuthorizationFlagDefaults), errAuthorizationSuccess);
        }
    }
    AuthorizationRef mRef = nullptr;
};

TEST_F(AsRoot, AdminRightIsGrantedAtOnce) {
    // Without interaction or extending: root holds the right already.
    EXPECT_EQ(CopyRight(mRef, kAuthorizationRightExecute, kAuthorizationFlagDefaults), errAuthorizationSuccess);
    // Being root is not enough for just any name: this right is denied even with all of kAsk.
    EXPECT_EQ(CopyRight(mRef, "system.privilege.taskport", kAsk), errAuthorizationDenied);

    // One unknown right next to one that root holds. Without the partial flag the whole request is
    // denied; with it the call succeeds and returns the one right that was granted.
    AuthorizationItem items[] = {{"no.such.right", 0, nullptr, 0}, {kAuthorizationRightExecute, 0, nullptr, 0}};
    AuthorizationRights rights = {2, items};
    AuthorizationItemSet* granted = nullptr;
    EXPECT_EQ(AuthorizationCopyRights(mRef, &rights, nullptr, kAsk, &granted), errAuthorizationDenied);
    ASSERT_EQ(AuthorizationCopyRights(mRef, &rights, nullptr, kAsk | kAuthorizationFlagPartialRights, &granted),
              errAuthorizationSuccess);
    ASSERT_EQ(granted->count, 1u);
    EXPECT_STREQ(granted->items[0].name, kAuthorizationRightExecute);
    // The returned set belongs to the caller and has to be freed.
    EXPECT_EQ(AuthorizationFreeItemSet(granted), errAuthorizationSuccess);
}

TEST_F(AsRoot, ToolGetsItsArgumentsVerbatim) {
    // The right must be granted on this reference before a tool can be started with it.
    ASSERT_EQ(CopyRight(mRef, kAuthorizationRightExecute, kAsk), errAuthorizationSuccess);
    // Nothing here may reach a shell: quotes, $() and ; arrive as they are.
    char* args[] = {const_cast<char*>("%s|"), const_cast<char*>("a b"), const_cast<char*>("$(touch x);'y'"), nullptr};
    FILE* pipe = nullptr;
    pid_t pid = -1;
    ASSERT_EQ(AuthorizationExecuteWithPrivilegesAndPid(mRef, "/usr/bin/printf", 0, args, &pipe, &pid),
              errAuthorizationSuccess);
    ASSERT_NE(pipe, nullptr);
    std::string out;
    // printf reuses its format for each remaining argument, so "%s|" with two arguments gives two
    // pieces, each ending in a bar. A shell in between would have split or expanded them.
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // The output is read to its end before the wait, so the tool cannot block on a full pipe while
    // the test waits for it.
    fclose(pipe);
    EXPECT_EQ(out, "a b|$(touch x);'y'|");
    EXPECT_EQ(WaitStatus(pid), 0);
}

TEST_F(AsRoot, ExitStatusReachesTheCaller) {
    ASSERT_EQ(CopyRight(mRef, kAuthorizationRightExecute, kAsk), errAuthorizationSuccess);
    struct {
        const char* tool;
        int status;
    } cases[] = {{"/bin/true", 0}, {"/bin/false", 1}};
    // Passes null for both the arguments and the pipe: a tool without either must still start and
    // give its pid.
    for (const auto& c : cases) {
        pid_t pid = -1;
        ASSERT_EQ(AuthorizationExecuteWithPrivilegesAndPid(mRef, c.tool, 0, nullptr, nullptr, &pid),
                  errAuthorizationSuccess);
        // waitpid works only on children of the caller, so the tool has to be a direct child of
        // the test process.
        EXPECT_EQ(WaitStatus(pid), c.status) << c.tool;
    }
}

// Varies one argument at a time. The order matters: the first call expects a denial because
// nothing is granted yet, and the later ones need the grant so that their own error shows.
TEST_F(AsRoot, BadCallsAreRefused) {
    char* none[] = {nullptr};
    // Not yet granted on this reference.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(mRef, "/bin/true", 0, none, nullptr), errAuthorizationDenied);
    ASSERT_EQ(CopyRight(mRef, kAuthorizationRightExecute, kAsk), errAuthorizationSuccess);
    // A bare name is refused, not looked up in PATH. Like the missing tool below, it fails in the
    // call itself and not through a child's exit status.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(mRef, "true", 0, none, nullptr), errAuthorizationToolExecuteFailure);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(mRef, "/no/such/tool", 0, none, nullptr),
              errAuthorizationToolExecuteFailure);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(mRef, "/bin/true", 1, none, nullptr), errAuthorizationInvalidFlags);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(mRef, nullptr, 0, none, nullptr), errAuthorizationInvalidPointer);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(nullptr, "/bin/true", 0, none, nullptr), errAuthorizationInvalidRef);
    EXPECT_EQ(AuthorizationCopyRights(mRef, nullptr, nullptr, kAsk, nullptr), errAuthorizationInvalidSet);
    // The right is already granted here, so the refusal comes from the flags alone.
    EXPECT_EQ(CopyRight(mRef, kAuthorizationRightExecute, 0x100), errAuthorizationInvalidFlags);
    EXPECT_EQ(AuthorizationFree(nullptr, 0), errAuthorizationInvalidRef);
}

// As a user that is not root, polkit is asked; here it cannot say yes (no
// authentication agent, no polkit daemon reachable), which must be a failure.
TEST(AsUser, PolkitRefusalIsAFailure) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Giving up root cannot be undone, so it happens in a child. A gtest failure recorded there
    // would be lost with it, so the child sends its results as text for the parent to compare.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        AuthorizationRef ref = nullptr;
        std::vector<OSStatus> results;
        results.push_back(AuthorizationCreate(nullptr, nullptr, kAsk, &ref));
        results.push_back(CopyRight(ref, kAuthorizationRightExecute, kAuthorizationFlagDefaults));
        results.push_back(CopyRight(ref, kAuthorizationRightExecute, kAuthorizationFlagExtendRights));
        // Stores a truth value, not a status: which error a refusal gives is left open, as long as
        // it is not success.
        results.push_back(CopyRight(ref, kAuthorizationRightExecute, kAsk) == errAuthorizationSuccess);
        char* none[] = {nullptr};
        results.push_back(AuthorizationExecuteWithPrivileges(ref, "/bin/true", 0, none, nullptr));
        results.push_back(AuthorizationFree(ref, 0));
        std::string text;
        for (OSStatus r : results) text += std::to_string(r) + " ";
        if (write(fds[1], text.data(), text.size()) < 0) _exit(98);
        // _exit keeps the child from running the test program's exit handlers or flushing output
        // buffers copied by the fork.
        _exit(0);
    }
    // The parent's copy of the write end must be closed, or the read loop would never see end of
    // file.
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    // Shows 99 when the child could not change user and 98 when it could not write, before the
    // text is compared.
    EXPECT_EQ(WaitStatus(child), 0);
    // Six results in call order. The plain 0 in fourth place is the truth value, not a status.
    EXPECT_EQ(text, std::to_string(errAuthorizationSuccess) + " " + std::to_string(errAuthorizationDenied) + " " +
                        std::to_string(errAuthorizationInteractionNotAllowed) + " 0 " +
                        std::to_string(errAuthorizationDenied) + " " + std::to_string(errAuthorizationSuccess) + " ");
}

}  // namespace
