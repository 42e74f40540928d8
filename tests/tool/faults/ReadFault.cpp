// A read error in the middle of a file, for the tool's tests: preloaded (LD_PRELOAD) into the
// tool, this read() fails with EIO once the file whose path ends in $TESSIM_TEST_READ_FAULT_FILE
// has given $TESSIM_TEST_READ_FAULT_AFTER bytes, as a failing disk does part-way; every other
// read is the system's. Only for fault injection: nothing else in the tests is a double.

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

constexpr int trackedDescriptors = 4096;
/// Bytes that each descriptor of the faulty file has given so far.
std::atomic<long long> given[trackedDescriptors];

bool isFaultyFile(int fd, const char* suffix)
{
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    const size_t suffixLength = strlen(suffix);
    return static_cast<size_t>(length) >= suffixLength && strcmp(path + length - suffixLength, suffix) == 0;
}

} // namespace

// Exported whatever the build's default visibility, or the tool would never call it.
extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count)
{
    static const ReadFunction systemRead = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    const char* const suffix = getenv("TESSIM_TEST_READ_FAULT_FILE");
    const char* const after = getenv("TESSIM_TEST_READ_FAULT_AFTER");
    if (suffix == nullptr || after == nullptr || fd < 0 || fd >= trackedDescriptors || !isFaultyFile(fd, suffix))
        return systemRead(fd, buffer, count);
    const long long limit = atoll(after);
    const long long sofar = given[fd].load();
    if (sofar >= limit) {
        given[fd] = 0; // the next file on this descriptor starts afresh
        errno = EIO;
        return -1;
    }
    const size_t allowed = static_cast<size_t>(limit - sofar) < count ? static_cast<size_t>(limit - sofar) : count;
    const ssize_t got = systemRead(fd, buffer, allowed);
    if (got > 0) given[fd] += got;
    return got;
}
