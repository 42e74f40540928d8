/*
 * Opens one archive, moves through its entries and hands their bytes to a sink. Each move is
 * recorded as a starting point plus the steps taken since. When an encrypted entry cannot be
 * opened without a password, openCurrentEntry obtains one, and reopen builds a new reader and
 * replays that record to stand on the same entry. readCurrentEntry sits on top of this and holds
 * the data to the entry's declared size.
 */
#include <tools/ArchiveInput.h>

#include <tools/Progress.h>
#include <tools/ToolError.h>

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>

#include <cstdlib>

namespace tessim::tool {

namespace {

constexpr int resultPasswordRequired = -106;
constexpr std::size_t readBufferSize = 256 * 1024;

/// Ends an entry stream on every path out of a read; a failure to close after a failed read
/// adds nothing to what is already being reported.
class CStreamCloser {
public:
    // Borrows the stream: whoever owns it must keep it alive longer than the closer, as
    // readCurrentEntry does by declaring the stream first.
    explicit CStreamCloser(vesk::IInStream* stream) noexcept : stream(stream) {}
    ~CStreamCloser()
    {
        if (!stream) return;
        // An exception leaving a destructor would end the program, so it stops here.
        try {
            stream->close();
        } catch (const std::exception&) {
        }
    }
    CStreamCloser(const CStreamCloser&) = delete;
    CStreamCloser& operator=(const CStreamCloser&) = delete;

    /// Closes now, letting the close's failure (a CRC mismatch) out.
    void close()
    {
        // Cleared before closing, so that the destructor does not close a second time when close
        // throws. Call this at most once, and only with a stream present.
        vesk::IInStream* closing = std::exchange(stream, nullptr);
        closing->close();
    }

private:
    vesk::IInStream* stream;
};

} // namespace

// Walks from the error through its causes and returns the first "result" property that is wholly a
// decimal number. "-106" is accepted; "-106x" is skipped and the search goes on to the cause. An
// error from outside the framework gives no value.
std::optional<int> minizipResultOf(const std::exception& error)
{
    const auto* frameworkError = dynamic_cast<const vesk::CError*>(&error);
    while (frameworkError) {
        const std::string result = frameworkError->getProp("result").toUTF8();
        if (!result.empty()) {
            char* end = nullptr;
            const long value = std::strtol(result.c_str(), &end, 10);
            if (end && *end == '\0') return static_cast<int>(value);
        }
        frameworkError = frameworkError->getCause().get();
    }
    return std::nullopt;
}

vesk::CURI localPathToURI(const std::string& path)
{
    return vesk::CLocalFileSystem::fromLocalPath(toFrameworkText(path, "the path"));
}

vesk::CURI entryPathToURI(const std::string& entryPath)
{
    return vesk::CURI(vesk::String(), toFrameworkText(entryPath, "the entry name"), nullptr,
                      nullptr, nullptr, -1, nullptr, nullptr);
}

// For "-", standard input is spooled first and openPath names the spooled copy, while given keeps
// the argument as typed.
CArchiveArgument::CArchiveArgument(const std::string& argument) : given(argument), openPath(argument)
{
    if (argument != "-") return;
    try {
        spooled.emplace(CSpooledInput::fromStandardInput());
    } catch (const CToolError& error) {
        throw CNamedFailure(error.what());
    }
    openPath = spooled->path();
}

// displayName and archiveURI are built from the archivePath member because path has been moved
// from by then, so archivePath must stay declared before them in the class.
CArchiveInput::CArchiveInput(vesk::IFileSystem* fs, std::string path, CPasswordSource& source,
                             const std::string& display)
    : fileSystem(fs), archivePath(std::move(path)), displayName(display.empty() ? archivePath : display),
      archiveURI(localPathToURI(archivePath)), passwords(source)
{
    try {
        reader = vesk::makeNew<tessim::CZipReader>(fileSystem.get(), archiveURI,
                                                   vesk::String(passwords.initial()));
    } catch (const std::exception& error) {
        throw CNamedFailure("cannot open " + quoted(displayName), error);
    }
}

bool CArchiveInput::nextFile()
{
    const bool found = reader->nextFile();
    // Counted so that reopen can repeat the step. After goToEntry(5) and two calls of this, the
    // record is start 5 and 2 steps.
    ++stepsSinceStart;
    return found;
}

bool CArchiveInput::tryGoToFile(const std::string& entryPath)
{
    const bool found = reader->tryGoToFile(entryPathToURI(entryPath));
    // A lookup by name and one by index replace each other as the starting point, so at most one
    // of lookedUp and startedAt is set. The step count restarts with either.
    lookedUp = entryPath;
    startedAt.reset();
    stepsSinceStart = 0;
    return found;
}

bool CArchiveInput::goToEntry(std::int64_t index)
{
    const bool found = reader->goToEntry(index);
    startedAt = index;
    lookedUp.reset();
    stepsSinceStart = 0;
    return found;
}

std::string CArchiveInput::currentPath() const
{
    return reader->getCurrentFileRelativePath();
}

std::string CArchiveInput::currentStoredName() const
{
    return reader->getCurrentFileStoredName().toUTF8();
}

bool CArchiveInput::currentIsDirectory() const
{
    return reader->isCurrentFileDirectory();
}

tessim::CZipEntryInfo CArchiveInput::currentInfo() const
{
    return reader->getCurrentFileInfo();
}

std::int64_t CArchiveInput::currentSize() const
{
    return reader->getCurrentFileUncompressedSize();
}

std::int64_t CArchiveInput::currentCompressedSize() const
{
    return reader->getCurrentFileCompressedSize();
}

vesk::CTimeFields CArchiveInput::currentTime() const
{
    return reader->getCurrentFileModifiedTimeFields();
}

// Replays the recorded position in a new reader before touching the old one, so a failure on the
// way leaves the current reader in use. With neither starting point set, the steps are counted
// from where a new reader begins.
void CArchiveInput::reopen(const std::string& password)
{
    vesk::P<tessim::CZipReader> reopened =
        vesk::makeNew<tessim::CZipReader>(fileSystem.get(), archiveURI, vesk::String(password));
    bool found = true;
    if (lookedUp) found = reopened->tryGoToFile(entryPathToURI(*lookedUp));
    if (startedAt) found = reopened->goToEntry(*startedAt);
    for (std::int64_t step = 0; found && step < stepsSinceStart; ++step) found = reopened->nextFile();
    // The replay follows moves made earlier in the same archive, so one that now finds nothing
    // means the contents are different.
    if (!found) throw CToolError("the archive changed while it was being read");
    try {
        reader->close();
    } catch (const std::exception&) {
        // The old reader only read the directory; the new one carries on.
    }
    reader = reopened;
}

vesk::P<vesk::IInStream> CArchiveInput::openCurrentEntry()
{
    try {
        return reader->openCurrentFileStream();
    } catch (const std::exception& error) {
        // Only a missing password is dealt with here; other failures go to the caller unchanged.
        if (minizipResultOf(error) != resultPasswordRequired) throw;
        if (beforePrompt) beforePrompt();
        // Another worker asked already: a single worker's reader would have been reopened with
        // the answer then, and would open this entry with it now.
        if (const std::optional<std::string>& answer = passwords.answer(); answer && !answer->empty()) {
            // An empty answer does not count and falls through to the checks below.
            reopen(*answer);
            return reader->openCurrentFileStream();
        }
        if (!passwords.canPrompt())
        {
            const std::string hint = " (give the password with --password-file or TESSIM_PASSWORD)";
            throw CToolError(describe(error) + hint, describe(error, true) + hint);
        }
    }
    // Asked once per call: if the entry still does not open with this password, the failure goes
    // to the caller.
    const std::string password = passwords.prompt(displayName);
    if (password.empty()) throw CToolError("the entry is encrypted and no password was given");
    // The reader takes its password when it is built, so a new one is needed to use the answer.
    reopen(password);
    return reader->openCurrentFileStream();
}

// Streams the current entry to sink in pieces. The sink may have received data before a size or
// CRC failure is thrown, so its output counts as complete only when this returns.
void CArchiveInput::readCurrentEntry(const Sink& sink, CProgress* progress)
{
    const std::int64_t declared = reader->getCurrentFileUncompressedSize();
    vesk::P<vesk::IInStream> stream = openCurrentEntry();
    CStreamCloser closer(stream.get());
    // Allocated on the first read and kept for later entries.
    if (buffer.empty()) buffer.resize(readBufferSize);

    const auto capacity = static_cast<std::int32_t>(buffer.size());
    std::int64_t total = 0;
    for (;;) {
        const std::int32_t count = stream->read(buffer.data(), capacity);
        if (count <= 0) break;
        total += count;
        // Tested before the sink is called, so bytes of a piece that crosses the declared size are
        // not passed on.
        if (total > declared)
            throw CToolError("the entry's data runs past its declared size of " +
                             std::to_string(declared) + " bytes; reading stopped there");
        sink(buffer.data(), static_cast<std::size_t>(count));
        if (progress) progress->addBytes(count);
        // A piece shorter than the buffer is taken as the end. An entry of 300000 bytes arrives as
        // 262144 and then 37856, and no third read is made.
        if (count < capacity) break;
    }
    // Closed before the sizes are compared, so a CRC mismatch is reported ahead of a short entry.
    closer.close();
    if (total != declared)
        throw CToolError("the entry's data ends after " + std::to_string(total) +
                         " bytes, but its declared size is " + std::to_string(declared));
}

} // namespace tessim::tool
