#pragma once

#include <framework/FileSystem.h>

namespace vesk {

/// The local disk, reached through `file:` URIs (`file:///path/to/file`, or a URI without a scheme
/// whose path is an absolute or relative local path).
///
/// Its streams buffer the way stdio does, so that the many small reads that ZIP parsing makes
/// cost a memory copy, not a system call; reads and writes of a buffer's size or more go straight
/// to the file. Seeks and writes keep the buffer coherent: a seek inside the buffered bytes keeps
/// them, reads see what was written, and the stream writes what it holds before its buffer moves
/// to another part of the file, on flush and on close; getLength counts bytes not yet written.
/// A read-only stream keeps the window before the current one as well, so that a reader that
/// jumps between two parts of a file (a ZIP archive's directory and its entries' data) does not
/// read each again after every jump; like the current window, it shows the file as it was when
/// it was read.
/// Positions are 64-bit. A stream is not safe for use from several threads at once.
///
/// Access 1 opens an existing file read-only (option 4: create it first when missing); access 3
/// with option 0 opens for reading and writing, creating an empty file when none exists and
/// never truncating; access 3 with option 2 creates or truncates (option 4 adds nothing to
/// access 3). Other access values and option bits are refused with Unsupported. Every failure is
/// a CFileSystemError whose problem names the cause, whose message holds the operating system's
/// text and whose property "uri" names the file; writing to a read-only stream is AccessDenied.
/// A short read at the end of a file is not an error. Operations on a closed stream, except
/// getURI and close, throw a bare CIOError Closed; control throws CIOError Unsupported.
class VESK_API CLocalFileSystem : public CBase, public virtual IFileSystem {
public:
    /// `bufferSize` is each stream's buffer in bytes; 0 makes every call a system call. Throws
    /// CInvalidArgError when it is negative.
    explicit CLocalFileSystem(std::int32_t bufferSize = 64 * 1024);

    P<IInOutStream> openStream(const CURI& uri, std::uint32_t access,
                               const std::uint32_t& options) override;

    /// The local path that `uri` names: the path of a `file:` URI whose host is empty or
    /// "localhost", or of a URI without scheme and host. Throws CFileSystemError InvalidURI for any
    /// other URI, one with user, port, query or fragment, and one with an empty path.
    static String toLocalPath(const CURI& uri);
    /// The `file:` URI of a local path; a relative path is made absolute first (against the
    /// current directory, without resolving "." or ".."). Throws CInvalidArgError for an empty path.
    static CURI fromLocalPath(const String& path);

private:
    std::int32_t bufferSize;
};

} // namespace vesk
