#include <tools/platform/Signals.h>

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace tessim::tool {

namespace {

// What the signal handler removes; fixed buffers, since a handler may not allocate.
char signalFile[4096];
char signalDirectory[4096];
volatile sig_atomic_t signalCleanupArmed = 0;

const int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};
/// What each signal did before the first removeOnTermination, given back by
/// stopRemovingOnTermination.
struct sigaction previousActions[3];
bool previousSaved = false;

void removeStagingAndDie(int signalNumber)
{
    if (signalCleanupArmed) {
        unlink(signalFile);
        rmdir(signalDirectory);
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

} // namespace

void removeOnTermination(const std::string& file, const std::string& directory)
{
    if (file.size() >= sizeof signalFile || directory.size() >= sizeof signalDirectory) return;
    signalCleanupArmed = 0;
    std::memcpy(signalFile, file.c_str(), file.size() + 1);
    std::memcpy(signalDirectory, directory.c_str(), directory.size() + 1);
    struct sigaction action {};
    action.sa_handler = removeStagingAndDie;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof handledSignals / sizeof handledSignals[0]; ++i) {
        if (!previousSaved) sigaction(handledSignals[i], nullptr, &previousActions[i]);
        // A signal that the process was started to ignore (nohup ignores SIGHUP) stays ignored:
        // it would otherwise end a run that its caller meant to outlive the terminal.
        if (previousActions[i].sa_handler == SIG_IGN) continue;
        sigaction(handledSignals[i], &action, nullptr);
    }
    previousSaved = true;
    signalCleanupArmed = 1;
}

void stopRemovingOnTermination()
{
    signalCleanupArmed = 0;
    if (!previousSaved) return;
    for (std::size_t i = 0; i < sizeof handledSignals / sizeof handledSignals[0]; ++i)
        sigaction(handledSignals[i], &previousActions[i], nullptr);
    previousSaved = false;
}

} // namespace tessim::tool
