#pragma once

// Cleaning up when the process is ended from outside. Implemented for each operating system
// (tools/posix/Signals.cpp).

#include <tools/platform/Files.h>

#include <functional>
#include <string>

namespace tessim::tool {

/// From now on, until stopRemovingOnTermination(), an interrupt (SIGINT), a termination request
/// (SIGTERM) or a hang-up (SIGHUP) first removes `file` and then the directory `directory`;
/// the process then ends as the signal ends it. One file and directory at a time: a call
/// replaces the ones before, unless a path is too long to keep, and then nothing changes.
void removeOnTermination(const std::string& file, const std::string& directory);

/// Those signals do again what they did before removeOnTermination, unless a file of
/// removeInDirectoryOnTermination is still to be removed. A signal that the process inherited
/// as ignored (nohup's SIGHUP) is left ignored throughout.
void stopRemovingOnTermination();

/// Like removeOnTermination for the file `name` in the open `directory`, which must stay open
/// until stopRemovingInDirectoryOnTermination; any number of threads may each have such files
/// at the same time (up to 512 in all), beside the file of removeOnTermination. Returns the
/// ticket that gives it up, or -1 when the name is too long to keep or all places are taken;
/// then nothing is removed.
int removeInDirectoryOnTermination(const CFileDescriptor& directory, const std::string& name);

/// Like removeInDirectoryOnTermination for the file that `create` makes (it returns the file,
/// or a closed descriptor with errno set when it cannot). A signal that comes while another
/// thread creates a file waits until it exists, so that it is removed too, and once a signal
/// is being handled no file is created any more: the thread waits for the end. `ticket` is
/// set as removeInDirectoryOnTermination returns it, and to -1 when `create` failed; errno
/// is `create`'s.
CFileDescriptor createRemovedOnTermination(const CFileDescriptor& directory, const std::string& name,
                                           const std::function<CFileDescriptor()>& create, int& ticket);

/// Like createRemovedOnTermination for a file that `create` takes exclusively under a name
/// that may be the user's: the file is given to the handler only once `create` has made it, so
/// that a signal during a create that fails on an existing file removes nothing, and no signal
/// is handled in this thread until then, so that one that comes meanwhile removes it too
/// rather than leave it behind empty.
CFileDescriptor createExclusiveRemovedOnTermination(const CFileDescriptor& directory, const std::string& name,
                                                    const std::function<CFileDescriptor()>& create, int& ticket);

/// Gives up what the `ticket` of removeInDirectoryOnTermination removes (-1: nothing). When
/// nothing is left to remove and no CTerminationHandling lives, the signals do again what they
/// did before.
void stopRemovingInDirectoryOnTermination(int ticket);

/// Keeps those signals handled while it lives, also while nothing is to be removed, so that
/// files taken and given up one after another (extract's, one per entry) do not each change
/// what the signals do: that cost more system calls than writing the files. A signal with
/// nothing to remove ends the process as it would without.
class CTerminationHandling {
public:
    CTerminationHandling();
    ~CTerminationHandling();
    CTerminationHandling(const CTerminationHandling&) = delete;
    CTerminationHandling& operator=(const CTerminationHandling&) = delete;
};

} // namespace tessim::tool
