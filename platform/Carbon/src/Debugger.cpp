// There is no debugger to break into: the diagnostic is one line on the
// standard error stream, and the program goes on.
#include <Carbon/Carbon.h>

#include <unistd.h>

void Debugger(void) {
    // One write, so that the line is not torn apart by other threads' output.
    static const char line[] = "Debugger() called: developer diagnostic\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line, sizeof line - 1);
}
