#pragma once

// Cleaning up when the process is ended from outside. Implemented for each operating system
// (tools/posix/Signals.cpp).

#include <string>

namespace tessim::tool {

/// From now on, until stopRemovingOnTermination(), an interrupt (SIGINT), a termination request
/// (SIGTERM) or a hang-up (SIGHUP) first removes `file` and then the directory `directory`;
/// the process then ends as the signal ends it. One file and directory at a time: a call
/// replaces the ones before, unless a path is too long to keep, and then nothing changes.
void removeOnTermination(const std::string& file, const std::string& directory);

/// Those signals do again what they did before removeOnTermination. A signal that the process
/// inherited as ignored (nohup's SIGHUP) is left ignored throughout.
void stopRemovingOnTermination();

} // namespace tessim::tool
