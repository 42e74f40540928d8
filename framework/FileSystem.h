#pragma once

#include <framework/Base.h>
#include <framework/Streams.h>
#include <framework/URI.h>

#include <cstdint>

namespace vesk {

/// A file system that opens streams on files named by URIs.
class VESK_API IFileSystem : public virtual IBase {
public:
    ~IFileSystem() override;

    /// Values of `access`.
    enum Access : std::uint32_t {
        AccessRead = 1,      ///< read only
        AccessReadWrite = 3, ///< read and write
    };
    /// Bits of `options`.
    enum Option : std::uint32_t {
        OptionNone = 0,
        /// With AccessReadWrite: create the file, or truncate it when it exists. Without it,
        /// AccessReadWrite opens an existing file unchanged and creates an empty one when missing.
        OptionCreateOrTruncate = 2,
        /// With AccessRead: create an empty file first when it is missing.
        OptionCreateIfMissing = 4,
    };

    /// Opens the file at `uri`. Never returns null: every failure is thrown, as a
    /// CFileSystemError whose problem names the cause and whose property "uri" names the file.
    virtual P<IInOutStream> openStream(const CURI& uri, std::uint32_t access,
                                       const std::uint32_t& options) = 0;
};

} // namespace vesk
