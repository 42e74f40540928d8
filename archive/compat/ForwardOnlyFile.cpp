/*
 * Gives minizip a seekable read-write stream over a sink that takes bytes only in order. The tail
 * of the archive sits in `held` and can still be overwritten; what lies before heldStart() has
 * gone to the sink, and only its latest part can be read back, from the ring `recent`. While
 * holding is on, writes stay in the tail. After stopHolding() the tail leaves with the next write
 * at the end, flush or close.
 */
#include "ForwardOnlyFile_p.h"

#include <archive/Errors_p.h>

#include <framework/Errors.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tessim::detail {

namespace {

constexpr std::size_t maxStreamPiece = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

} // namespace

CForwardOnlyFile::CForwardOnlyFile(vesk::IOutStream* sink) : sink(sink), uri(sink->getURI()), recent(readRecentSize) {}

CForwardOnlyFile::~CForwardOnlyFile() = default;

vesk::CURI CForwardOnlyFile::getURI()
{
    return uri;
}

void CForwardOnlyFile::refuse(const char* what) const
{
    throw streamFailure(vesk::CFileSystemError::Unsupported,
                        errorCause(vesk::String(what), uriProps(uri.toString(true))));
}

void CForwardOnlyFile::startHolding()
{
    if (!holding) holding = true;
}

void CForwardOnlyFile::toSink(const unsigned char* data, std::size_t size, std::int64_t from)
{
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(size - done, maxStreamPiece);
        // The sink's count is a signed 32-bit number, so longer runs go out in pieces of at most
        // maxStreamPiece.
        sink->write(data + done, static_cast<std::int32_t>(piece), 0);
        done += piece;
    }
    // The sink took them: from here they can be read but not changed.
    const auto ring = static_cast<std::int64_t>(recent.size());
    // Only the last ring-sized part of a long run is copied. With a ring of 131072, 200000 bytes
    // from position 0 are kept from 68928 on, which is also the new `recentFrom`.
    const std::size_t keep = std::min(size, recent.size());
    for (std::size_t i = size - keep; i < size; ++i)
        recent[static_cast<std::size_t>((from + static_cast<std::int64_t>(i)) % ring)] = data[i];
    // Until the ring has filled once the difference is negative, and the maximum keeps
    // `recentFrom` at 0.
    recentFrom = std::max<std::int64_t>(recentFrom, from + static_cast<std::int64_t>(size) - ring);
}

void CForwardOnlyFile::stopHolding() noexcept
{
    holding = false;
}

void CForwardOnlyFile::sendHeld()
{
    if (held.empty()) return;
    // Taken before the swap, since heldStart() depends on the size of `held`. The swap comes
    // before the sink is called, so bytes of a failed write are not sent a second time by a later
    // flush or close.
    const std::int64_t from = heldStart();
    std::vector<unsigned char> bytes;
    bytes.swap(held);
    toSink(bytes.data(), bytes.size(), from);
}

void CForwardOnlyFile::setPosition(std::int64_t to)
{
    // Moving back into bytes already sent is allowed here; it is the read or write that follows
    // which may be refused.
    if (to < 0 || to > end) refuse("The archive's sink cannot seek beyond what was written to it.");
    position = to;
}

void CForwardOnlyFile::control(int, void*)
{
    throw vesk::CIOError(vesk::CIOError::Unsupported);
}

void CForwardOnlyFile::close()
{
    if (closed) return;
    // Set first, so that a close repeated after a failure does nothing.
    closed = true;
    holding = false;
    sendHeld();
    sink->flush();
}

std::int32_t CForwardOnlyFile::read(void* buffer, std::int32_t size)
{
    if (size <= 0) return 0;
    const std::int64_t count = std::min<std::int64_t>(size, end - position);
    if (count <= 0) return 0;
    auto* target = static_cast<unsigned char*>(buffer);
    const std::int64_t start = heldStart();
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t at = position + i;
        // Chosen byte by byte, since one read may start in the ring and end in the held tail. A
        // refusal throws before `position` moves, though part of the buffer may be filled.
        if (at >= start)
            target[i] = held[static_cast<std::size_t>(at - start)];
        else if (at >= recentFrom)
            target[i] = recent[static_cast<std::size_t>(at % static_cast<std::int64_t>(recent.size()))];
        else
            refuse("The archive's sink cannot read back what went to it long ago.");
    }
    position += count;
    return static_cast<std::int32_t>(count);
}

void CForwardOnlyFile::readFully(void* buffer, std::int32_t size)
{
    readFullyThroughRead(buffer, size);
}

std::int32_t CForwardOnlyFile::readAvailable(void* buffer, std::int32_t size)
{
    return read(buffer, size);
}

void CForwardOnlyFile::write(const void* data, std::int32_t size, int)
{
    if (size <= 0) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const auto count = static_cast<std::size_t>(size);
    const std::int64_t start = heldStart();
    if (position < start) refuse("The archive's sink cannot seek back to change what was written to it.");
    if (position == end && !holding) {
        // Nothing may change any more before the end: what was held goes first, then these.
        sendHeld();
        // `end` and `position` advance only once the sink has taken the bytes.
        toSink(bytes, count, end);
        end += size;
        position = end;
        return;
    }
    // Also reached without holding, when a write lands inside a tail not yet sent. With `end` 500
    // and 100 bytes held, 30 bytes at 480 go to offset 80: `held` grows to 110 and `end` to 510,
    // so heldStart() stays 400.
    const auto at = static_cast<std::size_t>(position - start);
    if (at + count > held.size()) held.resize(at + count);
    std::memcpy(held.data() + at, bytes, count);
    position += size;
    end = std::max(end, position);
}

void CForwardOnlyFile::write(const vesk::TConstBufferSlice<unsigned char>& slice)
{
    write(slice.getData(), slice.getByteCount(), 0);
}

vesk::P<vesk::IWriteBarrier> CForwardOnlyFile::flushWithBarrier()
{
    flush();
    return vesk::P<vesk::IWriteBarrier>(new vesk::CDummyWriteBarrier);
}

void CForwardOnlyFile::flush()
{
    // Held bytes may still change; only what went to the sink is flushed.
    if (!holding) sendHeld();
    sink->flush();
}

void CForwardOnlyFile::setLength(std::int64_t length)
{
    if (length == end) return;
    if (!holding || length < heldStart()) refuse("The archive's sink cannot shorten what was written to it.");
    // The new size is worked out from the old `end`, so this must come before `end` changes.
    // Lengthening fills with zeros.
    held.resize(static_cast<std::size_t>(length - heldStart()));
    end = length;
    position = std::min(position, end);
}

CSinkFileSystem::CSinkFileSystem(vesk::IOutStream* sink) : file(vesk::makeNew<CForwardOnlyFile>(sink)) {}

vesk::P<vesk::IInOutStream> CSinkFileSystem::openStream(const vesk::CURI& uri, std::uint32_t access,
                                                        const std::uint32_t&)
{
    if (opened || access != AccessReadWrite)
        throw vesk::CFileSystemError(vesk::CFileSystemError::Unsupported,
                                     errorCause("The archive's sink is opened once, for writing",
                                                uriProps(uri.toString(true))),
                                     vesk::String());
    // Set after the check, so a refused open does not use up the single one allowed.
    opened = true;
    return vesk::P<vesk::IInOutStream>(file.get());
}

} // namespace tessim::detail
