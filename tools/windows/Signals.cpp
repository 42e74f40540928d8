#include <tools/platform/Signals.h>

#include <tools/windows/WindowsSupport.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace tessim::tool {

using namespace windows;

// Windows has no signals: Ctrl+C, Ctrl+Break, closing the console, logging off and shutting
// down come to a console control handler, which the system runs on a thread of its own while
// the others go on. The handler removes what it is given and then lets the default handler end
// the process, as the signal's default action does on Unix.

namespace {

std::mutex stagingLock;
std::wstring signalFile;
std::wstring signalDirectory;
bool signalCleanupArmed = false;
bool stagingHoldsHandlers = false;

/// A file removed by its path: the handler runs on a thread of its own, where it may take a
/// lock and allocate, but a directory handle cannot name a file to delete on Windows.
struct PendingRemoval {
    enum State : int { free, changing, armed };
    std::atomic<int> state{free};
    std::wstring path;
};
constexpr std::size_t pendingPlaces = 512;
PendingRemoval pendingRemovals[pendingPlaces];

std::atomic<int> terminating{0};
std::atomic<int> creationsInFlight{0};

int handlerUsers = 0;
std::mutex installation;

BOOL WINAPI removeAndDie(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    // A file that another thread is creating now must exist before it is removed, and none may
    // be created after.
    terminating.store(1);
    while (creationsInFlight.load() > 0) ::Sleep(1);
    {
        const std::lock_guard<std::mutex> lock(stagingLock);
        if (signalCleanupArmed) {
            ::DeleteFileW(signalFile.c_str());
            // Still there while the writer's handle keeps the deleted file's name (until the
            // process has ended), on systems without POSIX deletion semantics.
            ::RemoveDirectoryW(signalDirectory.c_str());
        }
    }
    for (PendingRemoval& removal : pendingRemovals)
        if (removal.state.load(std::memory_order_acquire) == PendingRemoval::armed)
            ::DeleteFileW(removal.path.c_str());
    return FALSE;
}

void installHandlers()
{
    const std::lock_guard<std::mutex> lock(installation);
    if (handlerUsers++ > 0) return;
    ::SetConsoleCtrlHandler(removeAndDie, TRUE);
}

void restoreHandlers()
{
    const std::lock_guard<std::mutex> lock(installation);
    if (handlerUsers == 0 || --handlerUsers > 0) return;
    ::SetConsoleCtrlHandler(removeAndDie, FALSE);
}

/// The path of the open `directory`, for naming a file in it.
std::wstring pathOf(const CFileDescriptor& directory)
{
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(handleOf(directory), name.data(),
                                                         static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
        if (length == 0) return std::wstring();
        if (length < name.size()) {
            name.resize(length);
            return name;
        }
        name.resize(length + 1);
    }
}

} // namespace

void removeOnTermination(const std::string& file, const std::string& directory)
{
    {
        const std::lock_guard<std::mutex> lock(stagingLock);
        signalFile = windowsPath(file);
        signalDirectory = windowsPath(directory);
        signalCleanupArmed = true;
    }
    if (!stagingHoldsHandlers) installHandlers();
    stagingHoldsHandlers = true;
}

void stopRemovingOnTermination()
{
    {
        const std::lock_guard<std::mutex> lock(stagingLock);
        signalCleanupArmed = false;
    }
    if (!stagingHoldsHandlers) return;
    stagingHoldsHandlers = false;
    restoreHandlers();
}

int removeInDirectoryOnTermination(const CFileDescriptor& directory, const std::string& name)
{
    if (name.size() >= 256) return -1;
    const std::wstring directoryPath = pathOf(directory);
    if (directoryPath.empty()) return -1;
    for (std::size_t place = 0; place < pendingPlaces; ++place) {
        PendingRemoval& removal = pendingRemovals[place];
        int expected = PendingRemoval::free;
        if (!removal.state.compare_exchange_strong(expected, PendingRemoval::changing)) continue;
        removal.path = directoryPath + L"\\" + widened(name);
        installHandlers();
        removal.state.store(PendingRemoval::armed, std::memory_order_release);
        return static_cast<int>(place);
    }
    return -1;
}

CFileDescriptor createRemovedOnTermination(const CFileDescriptor& directory, const std::string& name,
                                           const std::function<CFileDescriptor()>& create, int& ticket)
{
    ticket = removeInDirectoryOnTermination(directory, name);
    creationsInFlight.fetch_add(1);
    if (terminating.load() != 0) {
        // The process is ending in the handler's thread, which has removed what there was.
        creationsInFlight.fetch_sub(1);
        for (;;) ::Sleep(INFINITE);
    }
    CFileDescriptor file = create();
    const DWORD error = ::GetLastError();
    creationsInFlight.fetch_sub(1);
    if (!file.isOpen()) {
        stopRemovingInDirectoryOnTermination(ticket);
        ticket = -1;
    }
    ::SetLastError(error);
    return file;
}

CFileDescriptor createThenRemoveOnTermination(const CFileDescriptor& directory, const std::string& name,
                                              const std::function<CFileDescriptor()>& create, int& ticket)
{
    // The handler waits while creationsInFlight counts this one, so the file is given to it
    // before it looks.
    creationsInFlight.fetch_add(1);
    if (terminating.load() != 0) {
        creationsInFlight.fetch_sub(1);
        for (;;) ::Sleep(INFINITE);
    }
    CFileDescriptor file = create();
    const DWORD error = ::GetLastError();
    ticket = file.isOpen() ? removeInDirectoryOnTermination(directory, name) : -1;
    creationsInFlight.fetch_sub(1);
    ::SetLastError(error);
    return file;
}

void stopRemovingInDirectoryOnTermination(int ticket)
{
    if (ticket < 0 || static_cast<std::size_t>(ticket) >= pendingPlaces) return;
    PendingRemoval& removal = pendingRemovals[ticket];
    removal.state.store(PendingRemoval::changing, std::memory_order_release);
    removal.path.clear();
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
