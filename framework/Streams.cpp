#include <framework/Errors.h>
#include <framework/FileSystem.h>
#include <framework/Streams.h>

namespace vesk {

// The destructors are the key functions: they place each interface's vtable and type
// information in this library once, so that casts work across module boundaries.
IStreamBase::~IStreamBase() = default;
IInStream::~IInStream() = default;
IOutStream::~IOutStream() = default;
IInOutStream::~IInOutStream() = default;
IWriteBarrier::~IWriteBarrier() = default;
CDummyWriteBarrier::~CDummyWriteBarrier() = default;
IFileSystem::~IFileSystem() = default;

void IInStream::readFullyThroughRead(void* buffer, std::int32_t size)
{
    const std::int32_t count = read(buffer, size);
    if (count == size) return;
    CProps props;
    props.add("uri", getURI().toString(true));
    throw CFileSystemError(CFileSystemError::IOFailed,
                           makeNew<CIOError>(CIOError::UnexpectedEnd, String(), props));
}

} // namespace vesk
