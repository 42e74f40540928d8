#include <tools/platform/Signals.h>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace tessim::tool {

namespace {

// What the signal handler removes; fixed buffers, since a handler may not allocate.
char signalFile[4096];
char signalDirectory[4096];
volatile sig_atomic_t signalCleanupArmed = 0;
/// Whether removeOnTermination holds the handlers installed.
bool stagingHoldsHandlers = false;

/// A file removed by its name in an open directory: extract's files under temporary names, one
/// per worker at most.
struct PendingRemoval {
    enum State : int { free, changing, armed };
    /// Atomic, since workers take and give back places while the handler may look at them.
    std::atomic<int> state{free};
    int directory = -1;
    char name[256] = {};
};
constexpr std::size_t pendingPlaces = 512;
PendingRemoval pendingRemovals[pendingPlaces];

/// Set by the handler when it starts: from then on no thread creates a file to remove.
std::atomic<int> terminating{0};
/// Files being created by createRemovedOnTermination now, in all threads, and in this one.
std::atomic<int> creationsInFlight{0};
thread_local volatile sig_atomic_t creatingHere = 0;

const int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t handledCount = sizeof handledSignals / sizeof handledSignals[0];
/// What each signal did before the handlers were installed, given back when the last of the
/// files to remove is given up.
struct sigaction previousActions[handledCount];
/// How many want the handlers installed: the staged archive and each pending removal.
int handlerUsers = 0;
std::mutex installation;

void removeStagingAndDie(int signalNumber)
{
    // Other threads go on while this one handles the signal: a file that one of them is
    // creating now must exist before it is removed, and none may be created after.
    terminating.store(1);
    const int mine = creatingHere;
    while (creationsInFlight.load() > mine) {
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (signalCleanupArmed) {
        unlink(signalFile);
        rmdir(signalDirectory);
    }
    for (PendingRemoval& removal : pendingRemovals)
        if (removal.state.load(std::memory_order_acquire) == PendingRemoval::armed)
            unlinkat(removal.directory, removal.name, 0);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void installHandlers()
{
    const std::lock_guard<std::mutex> lock(installation);
    if (handlerUsers++ > 0) return;
    struct sigaction action {};
    action.sa_handler = removeStagingAndDie;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < handledCount; ++i) {
        sigaction(handledSignals[i], nullptr, &previousActions[i]);
        // A signal that the process was started to ignore (nohup ignores SIGHUP) stays ignored:
        // it would otherwise end a run that its caller meant to outlive the terminal.
        if (previousActions[i].sa_handler == SIG_IGN) continue;
        sigaction(handledSignals[i], &action, nullptr);
    }
}

void restoreHandlers()
{
    const std::lock_guard<std::mutex> lock(installation);
    if (handlerUsers == 0 || --handlerUsers > 0) return;
    for (std::size_t i = 0; i < handledCount; ++i) sigaction(handledSignals[i], &previousActions[i], nullptr);
}

} // namespace

void removeOnTermination(const std::string& file, const std::string& directory)
{
    if (file.size() >= sizeof signalFile || directory.size() >= sizeof signalDirectory) return;
    signalCleanupArmed = 0;
    std::memcpy(signalFile, file.c_str(), file.size() + 1);
    std::memcpy(signalDirectory, directory.c_str(), directory.size() + 1);
    if (!stagingHoldsHandlers) installHandlers();
    stagingHoldsHandlers = true;
    signalCleanupArmed = 1;
}

void stopRemovingOnTermination()
{
    signalCleanupArmed = 0;
    if (!stagingHoldsHandlers) return;
    stagingHoldsHandlers = false;
    restoreHandlers();
}

namespace {

/// Takes a place for `name` in `directory` and installs the handlers, leaving the place unarmed:
/// the handler does not remove its file yet. -1 as removeInDirectoryOnTermination returns it.
int reserveRemoval(const CFileDescriptor& directory, const std::string& name)
{
    if (name.size() >= sizeof pendingRemovals[0].name) return -1;
    for (std::size_t place = 0; place < pendingPlaces; ++place) {
        PendingRemoval& removal = pendingRemovals[place];
        int expected = PendingRemoval::free;
        if (!removal.state.compare_exchange_strong(expected, PendingRemoval::changing)) continue;
        removal.directory = directory.get();
        std::memcpy(removal.name, name.c_str(), name.size() + 1);
        installHandlers();
        return static_cast<int>(place);
    }
    return -1;
}

void armRemoval(int ticket)
{
    if (ticket < 0) return;
    pendingRemovals[ticket].state.store(PendingRemoval::armed, std::memory_order_release);
}

} // namespace

int removeInDirectoryOnTermination(const CFileDescriptor& directory, const std::string& name)
{
    const int ticket = reserveRemoval(directory, name);
    armRemoval(ticket);
    return ticket;
}

CFileDescriptor createExclusiveRemovedOnTermination(const CFileDescriptor& directory, const std::string& name,
                                                    const std::function<CFileDescriptor()>& create, int& ticket)
{
    // The place is taken first, since taking it locks; it is armed only once the file exists.
    ticket = reserveRemoval(directory, name);
    // In this thread no signal is handled from before the file is created until it is armed; a
    // handler in another thread waits for both, as for createRemovedOnTermination's files.
    sigset_t handled;
    sigset_t previous;
    sigemptyset(&handled);
    for (const int signalNumber : handledSignals) sigaddset(&handled, signalNumber);
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    creationsInFlight.fetch_add(1);
    if (terminating.load() != 0) {
        creationsInFlight.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        for (;;) pause();
    }
    CFileDescriptor file = create();
    const int error = errno;
    if (file.isOpen()) armRemoval(ticket);
    creationsInFlight.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!file.isOpen()) {
        stopRemovingInDirectoryOnTermination(ticket);
        ticket = -1;
    }
    errno = error;
    return file;
}

CFileDescriptor createRemovedOnTermination(const CFileDescriptor& directory, const std::string& name,
                                           const std::function<CFileDescriptor()>& create, int& ticket)
{
    ticket = removeInDirectoryOnTermination(directory, name);
    creatingHere = 1;
    creationsInFlight.fetch_add(1);
    if (terminating.load() != 0) {
        // The process is ending in another thread, which has removed what there was.
        creationsInFlight.fetch_sub(1);
        for (;;) pause();
    }
    CFileDescriptor file = create();
    const int error = errno;
    creationsInFlight.fetch_sub(1);
    creatingHere = 0;
    if (!file.isOpen()) {
        stopRemovingInDirectoryOnTermination(ticket);
        ticket = -1;
    }
    errno = error;
    return file;
}

void stopRemovingInDirectoryOnTermination(int ticket)
{
    if (ticket < 0 || static_cast<std::size_t>(ticket) >= pendingPlaces) return;
    PendingRemoval& removal = pendingRemovals[ticket];
    removal.state.store(PendingRemoval::changing, std::memory_order_release);
    removal.directory = -1;
    removal.state.store(PendingRemoval::free, std::memory_order_release);
    restoreHandlers();
}

CTerminationHandling::CTerminationHandling()
{
    installHandlers();
}

CTerminationHandling::~CTerminationHandling()
{
    restoreHandlers();
}

} // namespace tessim::tool
