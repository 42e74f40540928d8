#pragma once

// The reader's internals, shared by its lifecycle and navigation (ZipReader.cpp) and its entry
// stream (ZipReaderEntryStream.cpp).

#include <archive/MiniZipIO.h>
#include <archive/ZipReader.h>

#include "Errors_p.h"
#include "compat/EntryLookup_p.h"
#include "compat/UnzipCompat_p.h"

#include <framework/Errors.h>

#include <unzip.h>

namespace tessim {

/// The open archive: the layer's handle and the adapter that its file functions reach, which
/// must stay at one address while the handle is open. One owner creates it with new and deletes
/// it.
struct CZipReader::OpenArchive {
    explicit OpenArchive(vesk::IFileSystem* fileSystem)
        : io(fileSystem), file(*io.getFuncs()), currentFile(file)
    {
    }
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;
    /// The file closes itself when the record is released without close.
    ~OpenArchive() = default;

    /// `file` while it is open, null before and after.
    detail::unzcompat::CUnzArchive* handle = nullptr;
    CMiniZipIO io;
    detail::unzcompat::CUnzArchive file;
    /// The current entry's record; cleared before every positioning step.
    unz_file_info64 fileInfo{};
    /// The record and the entry number before the step under way: a step that fails leaves the
    /// reader at the entry it was at, whose sizes and data must then still be that entry's.
    unz_file_info64 previousInfo{};
    std::size_t previousEntry = 0;
    /// The entry open for reading.
    detail::unzcompat::CCurrentFile currentFile;
    /// Its index is built at the first tryGoToFile.
    detail::unzcompat::CEntryLookup entryLookup;
};

namespace detail {

/// Notices whether an adapter callback captured an error during one minizip call.
///
/// The adapter keeps its last error until a later one replaces it, so after a failing minizip
/// call its error may be one from an earlier, unrelated failure; only an error captured since
/// the watch began explains the failure at hand.
class CCaptureWatch {
public:
    explicit CCaptureWatch(const CMiniZipIO& io) : io(io), before(io.getLastError()) {}

    /// The error captured since the watch began; null when none was.
    vesk::P<vesk::CError> fresh() const
    {
        vesk::P<vesk::CError> now = io.getLastError();
        return now != before ? now : nullptr;
    }

    /// Throws the error captured since the watch began, as its own type, if there is one.
    void raiseFresh() const
    {
        if (vesk::P<vesk::CError> captured = fresh()) captured->raise();
    }

private:
    const CMiniZipIO& io;
    vesk::P<vesk::CError> before;
};

} // namespace detail

class CZipReader::CFileInZipInStream : public vesk::CBase, public virtual vesk::IInStream {
public:
    CFileInZipInStream(CZipReader* reader, const vesk::CURI& uri, std::int64_t length);
    CFileInZipInStream(const CFileInZipInStream&) = delete;
    CFileInZipInStream& operator=(const CFileInZipInStream&) = delete;
    ~CFileInZipInStream() override;

    std::int64_t getLength() override;
    std::int64_t getPosition() override;
    vesk::CURI getURI() override;
    void setPosition(std::int64_t position) override;
    void control(int command, void* argument) override;
    void close() override;

    void readFully(void* buffer, std::int32_t size) override;
    std::int32_t read(void* buffer, std::int32_t size) override;
    std::int32_t readAvailable(void* buffer, std::int32_t size) override;
    bool isDataAvailable() override;
    bool isAtEnd() override;
    bool isEndOfStream() override;

private:
    void throwIfClosed() const;

    vesk::P<CZipReader> reader;
    vesk::CURI streamURI;
    std::int64_t length;
    std::int64_t position = 0;
};

} // namespace tessim
