/*
 * Injects I/O failures between a caller and a real file system by counting calls and throwing when
 * an armed count is reached. A test arms a fault on the file system object, then opens streams
 * through it; openStream wraps each inner stream so that its calls come back to the same object.
 * Counted calls pass through beforeOperation before they touch the inner stream, and read also
 * asks takeShortRead. Counters and armed state are shared by all streams of one file system and
 * guarded by one mutex. Arming works relative to the counts so far, so it has to come before the
 * calls it is meant to hit.
 */
#include "FaultInjectingFileSystem.h"

#include <framework/Errors.h>

#include <utility>

namespace tessim::test {

using vesk::CMutexLock;
using vesk::P;

// Gives the word used in the injected error's message, for example "injected read failure". Count
// names no real operation and falls out of the switch to "any", which is also what lastInjected()
// yields here before the first fault.
const char* operationName(Operation operation)
{
    switch (operation) {
    case Operation::Open: return "open";
    case Operation::Read: return "read";
    case Operation::Write: return "write";
    case Operation::Tell: return "tell";
    case Operation::Seek: return "seek";
    case Operation::GetLength: return "getLength";
    case Operation::Close: return "close";
    case Operation::Count: break;
    }
    return "any";
}

namespace {

/// Forwards to the wrapped stream after asking the file system whether this call is to fail.
/// Only the counted operations ask; getURI, control, flush and setLength pass straight through.
class CFaultInjectingStream final : public vesk::CBase, public virtual vesk::IInOutStream {
public:
    CFaultInjectingStream(CFaultInjectingFileSystem* owner, P<vesk::IInOutStream> inner,
                          const vesk::CURI& uri)
        : owner(owner), inner(std::move(inner)), uri(uri)
    {
    }

    std::int64_t getLength() override
    {
        owner->beforeOperation(Operation::GetLength, uri);
        return inner->getLength();
    }

    std::int64_t getPosition() override
    {
        owner->beforeOperation(Operation::Tell, uri);
        return inner->getPosition();
    }

    vesk::CURI getURI() override { return inner->getURI(); }

    void setPosition(std::int64_t position) override
    {
        owner->beforeOperation(Operation::Seek, uri);
        inner->setPosition(position);
    }

    void control(int command, void* argument) override { inner->control(command, argument); }

    void close() override
    {
        // The nested handler swallows an exception from the inner close, so the caller sees the
        // injected error and not a second one. The bare throw below it rethrows the exception of
        // the outer handler.
        try {
            owner->beforeOperation(Operation::Close, uri);
        } catch (...) {
            // A failing close still releases the file, as close(2) does.
            try {
                inner->close();
            } catch (...) {
            }
            throw;
        }
        inner->close();
    }

    // Not forwarded to the inner stream's readFully, which would run past both the Read counter
    // and the short-read injection in this class.
    void readFully(void* buffer, std::int32_t size) override { readFullyThroughRead(buffer, size); }

    std::int32_t read(void* buffer, std::int32_t size) override
    {
        owner->beforeOperation(Operation::Read, uri);
        // Asked only after beforeOperation has let the call through, so a read that throws does
        // not use up a number in readsSeen.
        const bool shorten = owner->takeShortRead();
        const std::int32_t got = inner->read(buffer, size);
        if (!shorten || got == 0) return got;
        // Give back half and step back over the rest, so that the next read continues right
        // after what this one returned.
        const std::int32_t kept = got / 2;
        // With got = 5, kept is 2 and the position moves back by 3. With got = 1, kept is 0 and
        // the position moves back by 1, so a short read can return 0 before the end of the data.
        // These calls go straight to the inner stream and are therefore not counted as Tell or
        // Seek.
        inner->setPosition(inner->getPosition() - (got - kept));
        return kept;
    }

    std::int32_t readAvailable(void* buffer, std::int32_t size) override
    {
        owner->beforeOperation(Operation::Read, uri);
        return inner->readAvailable(buffer, size);
    }

    bool isDataAvailable() override { return inner->isDataAvailable(); }
    bool isAtEnd() override { return inner->isAtEnd(); }
    bool isEndOfStream() override { return inner->isEndOfStream(); }

    void write(const void* data, std::int32_t size, int option) override
    {
        owner->beforeOperation(Operation::Write, uri);
        inner->write(data, size, option);
    }

    void write(const vesk::TConstBufferSlice<unsigned char>& slice) override
    {
        owner->beforeOperation(Operation::Write, uri);
        inner->write(slice);
    }

    P<vesk::IWriteBarrier> flushWithBarrier() override { return inner->flushWithBarrier(); }
    void flush() override { inner->flush(); }
    void setLength(std::int64_t length) override { inner->setLength(length); }

private:
    P<CFaultInjectingFileSystem> owner;
    P<vesk::IInOutStream> inner;
    vesk::CURI uri;
};

} // namespace

CFaultInjectingFileSystem::CFaultInjectingFileSystem(vesk::IFileSystem* inner) : inner(inner)
{
}

P<vesk::IInOutStream> CFaultInjectingFileSystem::openStream(const vesk::CURI& uri,
                                                            std::uint32_t access,
                                                            const std::uint32_t& options)
{
    // Runs before the inner open, so an open is counted even if the inner file system then throws
    // on its own.
    beforeOperation(Operation::Open, uri);
    P<vesk::IInOutStream> stream = inner->openStream(uri, access, options);
    return P<vesk::IInOutStream>(
        new (vesk::RawNew) CFaultInjectingStream(this, std::move(stream), uri));
}

void CFaultInjectingFileSystem::failNth(Operation operation, std::int64_t n)
{
    if (n < 1) throw vesk::CInvalidArgError("CFaultInjectingFileSystem::failNth", "n must be 1 or more");
    CMutexLock lock(mutex);
    armedOperation = operation;
    // Turns the relative n into an absolute count: after 7 reads, failNth(Operation::Read, 2)
    // stores 9 and the ninth read fails. Count is one past the last index of counts, so it must
    // take total instead. Because n is at least 1, the result can't be 0, the value that means
    // nothing is armed.
    armedAt = (operation == Operation::Count ? total : counts[static_cast<std::size_t>(operation)]) + n;
    armedAlways = false;
    wasInjected = false;
}

void CFaultInjectingFileSystem::failNthOfAny(std::int64_t n)
{
    failNth(Operation::Count, n);
}

void CFaultInjectingFileSystem::failAlways(Operation operation)
{
    CMutexLock lock(mutex);
    armedOperation = operation;
    // The armed count plays no part while armedAlways is set, since beforeOperation tests that
    // flag first. Passing Operation::Count here makes every counted call throw.
    armedAt = 0;
    armedAlways = true;
    wasInjected = false;
}

void CFaultInjectingFileSystem::shortReadNth(std::int64_t n)
{
    if (n < 1)
        throw vesk::CInvalidArgError("CFaultInjectingFileSystem::shortReadNth", "n must be 1 or more");
    CMutexLock lock(mutex);
    // Based on readsSeen, not on the Read count: readAvailable and reads that throw raise the Read
    // count but never reach takeShortRead. A short read can be armed together with a failure, as
    // failNth and failAlways leave shortReadAt alone.
    shortReadAt = readsSeen + n;
    wasInjected = false;
}

void CFaultInjectingFileSystem::disarm()
{
    CMutexLock lock(mutex);
    // Count normally matches any operation, but with armedAt at 0 and armedAlways false it injects
    // nothing. wasInjected and lastFailed are kept, so a test can disarm first and ask what
    // happened afterwards.
    armedOperation = Operation::Count;
    armedAt = 0;
    armedAlways = false;
    shortReadAt = 0;
}

std::int64_t CFaultInjectingFileSystem::count(Operation operation) const
{
    // Count is not a valid index into counts. totalCount takes the mutex itself, so this branch
    // comes before the lock.
    if (operation == Operation::Count) return totalCount();
    CMutexLock lock(mutex);
    return counts[static_cast<std::size_t>(operation)];
}

std::int64_t CFaultInjectingFileSystem::totalCount() const
{
    CMutexLock lock(mutex);
    return total;
}

bool CFaultInjectingFileSystem::injected() const
{
    CMutexLock lock(mutex);
    return wasInjected;
}

Operation CFaultInjectingFileSystem::lastInjected() const
{
    // Arming does not reset this value, so it may stem from an earlier arming; injected() tells
    // whether it belongs to the current one.
    CMutexLock lock(mutex);
    return lastFailed;
}

void CFaultInjectingFileSystem::beforeOperation(Operation operation, const vesk::CURI& uri)
{
    bool fail = false;
    {
        CMutexLock lock(mutex);
        // Counted before the decision, so the number includes this call and can be compared
        // directly with armedAt. Calls that are made to fail are counted as well.
        const std::int64_t kindCount = ++counts[static_cast<std::size_t>(operation)];
        ++total;
        const bool matches = armedOperation == Operation::Count || armedOperation == operation;
        if (armedAlways) {
            fail = matches;
        } else if (armedAt != 0 && matches) {
            fail = (armedOperation == Operation::Count ? total : kindCount) == armedAt;
            // Makes the fault fire once: later calls pass until something is armed again.
            if (fail) armedAt = 0;
        }
        if (fail) {
            wasInjected = true;
            lastFailed = operation;
        }
    }
    // The decision is made under the mutex, but the exception is built and thrown after its
    // release, so formatting the URI does not hold up other threads.
    if (fail)
        throw vesk::CFileSystemError(vesk::CFileSystemError::IOFailed, nullptr,
                                     vesk::String("injected ") + operationName(operation) + " failure",
                                     vesk::CProps().add("uri", uri.toString(true)));
}

bool CFaultInjectingFileSystem::takeShortRead()
{
    CMutexLock lock(mutex);
    ++readsSeen;
    if (shortReadAt == 0 || readsSeen != shortReadAt) return false;
    shortReadAt = 0;
    wasInjected = true;
    lastFailed = Operation::Read;
    return true;
}

} // namespace tessim::test
