#include <tools/platform/Terminal.h>

#include <tools/ToolError.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tessim::tool {

namespace {

// The terminal state to restore when a signal ends the process while echo is off.
termios savedTerminal;
volatile sig_atomic_t echoIsOff = 0;

void restoreTerminalAndDie(int signalNumber)
{
    if (echoIsOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

} // namespace

bool standardOutputIsTerminal()
{
    return ::isatty(STDOUT_FILENO) != 0;
}

void setStandardOutputBinary()
{
    // POSIX streams are binary already.
}

bool standardInputIsTerminal()
{
    return isatty(STDIN_FILENO) == 1;
}

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

int standardErrorColumns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
    return 0;
}

std::string readLineWithoutEcho(const std::string& prompt, const std::string& what)
{
    struct sigaction restoring {};
    restoring.sa_handler = restoreTerminalAndDie;
    sigemptyset(&restoring.sa_mask);
    struct sigaction oldInt {}, oldTerm {}, oldHup {};
    sigaction(SIGINT, &restoring, &oldInt);
    sigaction(SIGTERM, &restoring, &oldTerm);
    sigaction(SIGHUP, &restoring, &oldHup);
    const auto restoreHandlers = [&] {
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        sigaction(SIGHUP, &oldHup, nullptr);
    };

    if (tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        echoIsOff = 1;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) echoIsOff = 0;
    }
    if (!echoIsOff) {
        const int error = errno;
        restoreHandlers();
        throwSystemError(what, error);
    }
    // Asked only now: what is typed after the prompt must not be flushed with the echo change.
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);

    // Byte by byte from the descriptor: stdio would buffer input past the line.
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, &c, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || c == '\n') break;
        line += c;
    }

    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    echoIsOff = 0;
    restoreHandlers();
    return line;
}

} // namespace tessim::tool
