// Entries whose data the caller has compressed: beginAddCompressedFile and the stream's finish.
// The compressing may then happen on the caller's threads (CEntryCompressor) while this writer,
// which keeps no thread of its own, only encrypts and writes, in the order the entries come.

#include "ZipWriter_p.h"

namespace tessim {

using vesk::CMutexLock;
using vesk::P;

ICompressedEntryStream::ICompressedEntryStream() = default;
ICompressedEntryStream::~ICompressedEntryStream() = default;

P<ICompressedEntryStream> CZipWriter::beginAddCompressedFile(const vesk::CURI& relativeURIInArchive,
                                                             const vesk::CTimeFields& timeFields,
                                                             const CZipEntryOptions& options)
{
    return beginEntry(relativeURIInArchive, timeFields, options, true);
}

void CZipWriter::CFileInZipOutStream::finish(std::uint32_t crc, std::int64_t uncompressedSize)
{
    throwIfClosed();
    if (!compressedByCaller)
        throw detail::streamFailure(vesk::CFileSystemError::Unsupported,
                                    detail::errorCause("The entry's data is compressed by the writer, which knows its "
                                                       "CRC and size itself; use close().",
                                                       detail::uriProps(streamURI.toString(true))));
    if (uncompressedSize < 0) {
        vesk::CProps props;
        props.add("uri", streamURI.toString(true));
        throw vesk::CInvalidArgError("CZipWriter::CFileInZipOutStream::finish", "the size is negative", props);
    }
    {
        CMutexLock lock(writer->mutex);
        // A writer closed meanwhile is reported by close() below.
        if (writer->archive != nullptr)
            writer->archive->currentEntry.setCompressedFacts(crc, static_cast<std::uint64_t>(uncompressedSize));
    }
    close();
}

} // namespace tessim
