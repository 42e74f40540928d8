#pragma once

#include <framework/FileSystem.h>
#include <framework/Mutex.h>

#include <map>
#include <vector>

namespace vesk {

/// Files held in memory under any URI, with the access and option rules of the local file
/// system (a missing file opened with access 1 and no option 4 is NotFound; option 2 truncates
/// the file that open streams share) and the same errors, each with the property "uri".
///
/// Files are keyed by the normalised URI's text. Several streams may be open on one file, from
/// several threads: each stream has its own position, and each file's bytes are guarded by a lock
/// of their own. Writing past the end fills the gap with zeros.
class VESK_API CMemoryFileSystem : public CBase, public virtual IFileSystem {
public:
    CMemoryFileSystem();
    ~CMemoryFileSystem() override;

    P<IInOutStream> openStream(const CURI& uri, std::uint32_t access,
                               const std::uint32_t& options) override;

    /// Creates a file or replaces its bytes; streams open on it see the new bytes.
    void writeFile(const CURI& uri, const std::vector<unsigned char>& bytes);
    /// The bytes of a file; throws CFileSystemError NotFound when there is none.
    std::vector<unsigned char> readFile(const CURI& uri) const;
    /// True when a file is kept under `uri` (normalised).
    bool exists(const CURI& uri) const;
    /// Removes a file; streams open on it keep its bytes.
    void remove(const CURI& uri);

    class CFile;

private:
    P<CFile> find(const CURI& uri) const;

    mutable CMutex mutex;
    std::map<String, P<CFile>> files;
};

} // namespace vesk
