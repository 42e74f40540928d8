#pragma once

// A file system that wraps another and makes a chosen operation fail, for fault-injection tests.

#include <framework/FileSystem.h>
#include <framework/Mutex.h>

#include <array>
#include <cstdint>
#include <string>

namespace tessim::test {

/// The operations that can be made to fail, counted over every stream the wrapper opened.
enum class Operation { Open, Read, Write, Tell, Seek, GetLength, Close, Count };

const char* operationName(Operation operation);

/// Wraps a file system; counts its operations by kind and makes the Nth call of a chosen kind
/// throw a CFileSystemError IOFailed with the message "injected <op> failure" (property "uri"),
/// or, for reads, return fewer bytes than asked. "Tell" is getPosition, "Seek" setPosition;
/// readAvailable counts as a read; getURI, control, flush, flushWithBarrier, setLength and the
/// isAtEnd family are neither counted nor failed. A failing open does not reach the inner file
/// system; a failing close still closes the inner stream. Counting is safe from several threads.
///
/// Also usable as a stream that throws from every operation: failAlways(op).
class CFaultInjectingFileSystem : public vesk::CBase, public virtual vesk::IFileSystem {
public:
    explicit CFaultInjectingFileSystem(vesk::IFileSystem* inner);

    vesk::P<vesk::IInOutStream> openStream(const vesk::CURI& uri, std::uint32_t access,
                                           const std::uint32_t& options) override;

    /// The `n`th call (counting from 1, from now on) of `operation` throws.
    void failNth(Operation operation, std::int64_t n);
    /// The `n`th call of any operation throws; returns nothing about which.
    void failNthOfAny(std::int64_t n);
    /// Every call of `operation` throws.
    void failAlways(Operation operation);
    /// The `n`th read returns only half of what it would (at least one byte less, possibly 0).
    void shortReadNth(std::int64_t n);
    /// Stops injecting; counts go on.
    void disarm();

    std::int64_t count(Operation operation) const;
    /// All operations counted so far.
    std::int64_t totalCount() const;
    /// Whether a fault has been injected since the last arming.
    bool injected() const;
    /// The last operation that was made to fail.
    Operation lastInjected() const;

    /// Called by the wrapper's streams: counts the call and throws if it is the one to fail.
    void beforeOperation(Operation operation, const vesk::CURI& uri);
    /// Called by the wrapper's streams before a read: true when this read is to come back short.
    bool takeShortRead();

private:
    vesk::P<vesk::IFileSystem> inner;
    mutable vesk::CMutex mutex;
    std::array<std::int64_t, static_cast<std::size_t>(Operation::Count)> counts{};
    std::int64_t total = 0;
    Operation armedOperation = Operation::Count; ///< Count: any operation
    std::int64_t armedAt = 0;                    ///< total or per-kind count that fails; 0: none
    bool armedAlways = false;
    std::int64_t shortReadAt = 0;
    std::int64_t readsSeen = 0;
    bool wasInjected = false;
    Operation lastFailed = Operation::Count;
};

} // namespace tessim::test
