#include <tools/platform/Signals.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace tessim::tool {

namespace {

// What the signal handler removes; fixed buffers, since a handler may not allocate.
char signalFile[4096];
char signalDirectory[4096];
volatile sig_atomic_t signalCleanupArmed = 0;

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
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
    signalCleanupArmed = 1;
}

void stopRemovingOnTermination()
{
    signalCleanupArmed = 0;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) signal(signalNumber, SIG_DFL);
}

} // namespace tessim::tool
