/*
 * Lets code that writes to a framework stream write to standard output through C stdio. Written
 * bytes may stay in the stdio buffer, so an error can surface as late as flush, which close and
 * flushWithBarrier also go through. Operations that a plain output sequence cannot offer throw an
 * "unsupported" error.
 */
#include <tools/StandardOutputStream.h>

#include <tools/platform/Terminal.h>

#include <framework/Errors.h>
#include <framework/String.h>
#include <framework/URI.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessim::tool {

// In text mode Windows would turn each "\n" byte into "\r\n" and so damage binary data.
CStandardOutputStream::CStandardOutputStream()
{
    setStandardOutputBinary();
}

vesk::CURI CStandardOutputStream::getURI()
{
    return vesk::CURI();
}

void CStandardOutputStream::fail(int error) const
{
    const vesk::CFileSystemError::Problem problem =
        error == ENOSPC ? vesk::CFileSystemError::NoSpace : vesk::CFileSystemError::IOFailed;
    // stdio can fail without setting errno; the text for 0 would then read like success.
    const std::string reason = error != 0 ? std::strerror(error) : "Input/output error";
    throw vesk::CFileSystemError(problem, nullptr, vesk::String(("Cannot write to standard output: " + reason).c_str()));
}

void CStandardOutputStream::setPosition(std::int64_t)
{
    throw vesk::CFileSystemError(vesk::CFileSystemError::Unsupported, nullptr,
                                 vesk::String("Standard output cannot seek"));
}

void CStandardOutputStream::control(int, void*)
{
    throw vesk::CIOError(vesk::CIOError::Unsupported);
}

// Leaves stdout itself open.
void CStandardOutputStream::close()
{
    flush();
}

void CStandardOutputStream::write(const void* data, std::int32_t size, int)
{
    if (size <= 0) return;
    // Cleared so that fail does not report a stale value from an earlier call.
    errno = 0;
    if (std::fwrite(data, 1, static_cast<std::size_t>(size), stdout) != static_cast<std::size_t>(size))
        fail(errno);
    position += size;
}

void CStandardOutputStream::write(const vesk::TConstBufferSlice<unsigned char>& slice)
{
    write(slice.getData(), slice.getByteCount(), 0);
}

vesk::P<vesk::IWriteBarrier> CStandardOutputStream::flushWithBarrier()
{
    flush();
    return vesk::P<vesk::IWriteBarrier>(new vesk::CDummyWriteBarrier);
}

void CStandardOutputStream::flush()
{
    errno = 0;
    // The error flag of stdout is sticky, so a write that failed earlier is reported here even
    // when this flush succeeds.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail(errno);
}

void CStandardOutputStream::setLength(std::int64_t)
{
    throw vesk::CFileSystemError(vesk::CFileSystemError::Unsupported, nullptr,
                                 vesk::String("Standard output cannot be shortened"));
}

} // namespace tessim::tool
