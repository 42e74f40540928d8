#include <tools/Password.h>

#include <tools/ToolError.h>
#include <tools/platform/Files.h>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

std::string readWholeFile(const std::string& path)
{
    const CFileDescriptor file = openForReading(path, "cannot open password file " + quoted(path));
    const std::string what = "cannot read password file " + quoted(path);
    std::string text;
    char buffer[4096];
    for (;;) {
        const std::size_t count = readSome(file, buffer, sizeof buffer, what);
        if (count == 0) break;
        text.append(buffer, count);
        // Only the first line matters; do not read a huge file to its end.
        if (text.find('\n') != std::string::npos) break;
    }
    return text;
}

} // namespace

std::string firstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

CPasswordSource::CPasswordSource(const std::string& passwordFile)
{
    if (!passwordFile.empty()) {
        known = firstLine(readWholeFile(passwordFile));
        if (known.empty())
            throw CToolError("password file " + quoted(passwordFile) + " has an empty first line");
        return;
    }
    if (const char* fromEnvironment = std::getenv("TESSIM_PASSWORD")) known = fromEnvironment;
}

bool CPasswordSource::canPrompt() const
{
    return known.empty() && !prompted && isatty(STDIN_FILENO) == 1;
}

std::string CPasswordSource::prompt(const std::string& archiveName)
{
    prompted = true;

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
        // Reading with echo on would show the password on the screen.
        throwSystemError("cannot turn off echo on the terminal to ask for the password", error);
    }
    // Asked only now: what is typed after the prompt must not be flushed with the echo change.
    std::fprintf(stderr, "Password for %s: ", quoted(archiveName).c_str());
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
    if (!line.empty() && line.back() == '\r') line.pop_back();

    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    echoIsOff = 0;
    restoreHandlers();
    answered = line;
    return line;
}

} // namespace tessim::tool
