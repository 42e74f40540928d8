#include <tools/ToolError.h>

#include <framework/Errors.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tessim::tool {

namespace {

/// `text` as the second half of a line: without a closing full stop, as the system's own
/// reasons ("No such file or directory") are worded.
std::string asReason(std::string text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

/// Words for what went wrong where a file-system error has nothing more precise to say.
const char* problemWords(vesk::CFileSystemError::Problem problem)
{
    switch (problem) {
    case vesk::CFileSystemError::NotFound: return "No such file or directory";
    case vesk::CFileSystemError::AccessDenied: return "Permission denied";
    case vesk::CFileSystemError::AlreadyExists: return "File exists";
    case vesk::CFileSystemError::NotAFile: return "Not a regular file";
    case vesk::CFileSystemError::NoSpace: return "No space left on device";
    case vesk::CFileSystemError::Unsupported: return "Not supported";
    case vesk::CFileSystemError::InvalidURI: return "Not a path that can name a file";
    case vesk::CFileSystemError::TooManyOpenFiles: return "Too many open files";
    case vesk::CFileSystemError::IOFailed: break;
    }
    return nullptr;
}

/// Words for a bare input/output error, which carries only its code.
const char* codeWords(vesk::CIOError::Code code)
{
    switch (code) {
    case vesk::CIOError::OpenFailed: return "Cannot be opened";
    case vesk::CIOError::ReadFailed: return "Read failed";
    case vesk::CIOError::WriteFailed: return "Write failed";
    case vesk::CIOError::UnexpectedEnd: return "Ends too soon";
    case vesk::CIOError::SeekFailed: return "Seek failed";
    case vesk::CIOError::Closed: return "Closed already";
    case vesk::CIOError::Unsupported: return "Not supported";
    case vesk::CIOError::Unknown: break;
    }
    return nullptr;
}

/// The library's and the framework's messages that say what failed in their own terms,
/// worded as the tool's lines word them.
struct Rewording {
    const char* from;
    const char* to;
};
const Rewording rewordings[] = {
    {"CRC mismatch: ", "Bad CRC: "},
};

/// True for a message that only names a minizip call that failed ("unzCloseCurrentFile
/// failed"): the reason is in the error's cause.
bool namesOnlyACall(const std::string& message)
{
    const bool minizipCall = message.rfind("unz", 0) == 0 || message.rfind("zip", 0) == 0;
    const std::string failed = " failed";
    return minizipCall && message.size() > failed.size() &&
           message.compare(message.size() - failed.size(), failed.size(), failed) == 0;
}

/// The reason of one framework error, or empty when it has none of its own to give.
std::string ownReason(const vesk::CError& error)
{
    std::string message = error.getMessage().toUTF8();
    if (const auto* fileSystemError = dynamic_cast<const vesk::CFileSystemError*>(&error)) {
        // The local file system's messages are "Cannot open file: <the system's reason>"; the
        // line says already what could not be done, so the system's reason is what is left.
        const std::size_t colon = message.find(": ");
        if (message.rfind("Cannot ", 0) == 0 && colon != std::string::npos) return asReason(message.substr(colon + 2));
        if (message.empty() || namesOnlyACall(message))
            if (const char* words = problemWords(fileSystemError->getProblem())) return words;
    }
    if (message.empty() || namesOnlyACall(message)) {
        if (error.getCause()) return std::string();
        if (const auto* ioError = dynamic_cast<const vesk::CIOError*>(&error))
            if (const char* words = codeWords(ioError->getCode())) return words;
        return message.empty() ? std::string() : asReason(message);
    }
    for (const Rewording& rewording : rewordings) {
        const std::size_t length = std::strlen(rewording.from);
        if (message.compare(0, length, rewording.from) == 0) message.replace(0, length, rewording.to);
    }
    return asReason(message);
}

/// The reason of a framework error: its own, or else the first that its causes give.
std::string frameworkReason(const vesk::CError& error)
{
    for (const vesk::CError* at = &error; at; at = at->getCause().get()) {
        const std::string reason = ownReason(*at);
        if (!reason.empty()) return reason;
    }
    return asReason(error.what());
}

} // namespace

CToolError::CToolError(const std::string& text, const std::exception& cause)
    : std::runtime_error(text + ": " + describe(cause)), detailed(text + ": " + describe(cause, true))
{
}

CToolError::CToolError(const std::string& text, std::string detailedText)
    : std::runtime_error(text), detailed(std::move(detailedText))
{
}

void throwSystemError(const std::string& what, int errorNumber)
{
    throw CToolError(what + ": " + std::strerror(errorNumber));
}

std::string describe(const std::exception& error, bool verbose)
{
    if (const auto* toolError = dynamic_cast<const CToolError*>(&error)) {
        if (verbose && !toolError->detailedText().empty()) return printable(toolError->detailedText());
        return printable(toolError->what());
    }
    if (verbose) return printable(error.what());
    if (const auto* frameworkError = dynamic_cast<const vesk::CError*>(&error))
        return printable(frameworkReason(*frameworkError));
    return printable(error.what());
}

namespace {

/// The length of the valid UTF-8 sequence at `i`, or 0 when the byte there starts none.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4
                               : lead >= 0xE0               ? 3
                               : lead >= 0xC2 && lead < 0xE0 ? 2
                                                             : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    return length;
}

unsigned long codePoint(const std::string& text, std::size_t i, std::size_t length)
{
    static const unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned long code = static_cast<unsigned char>(text[i]) & leadBits[length];
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return code;
}

} // namespace

bool mustEscape(unsigned long code)
{
    // C1 controls (U+0080..U+009F), which some terminals obey like escape sequences; and the
    // bidirectional controls, which make a terminal show text in another order than it is
    // ("exe.txt" that is "txt.exe"): the Arabic letter mark, the left-to-right and
    // right-to-left marks, embeddings, overrides and isolates.
    return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

std::string printable(std::string text)
{
    // Most names are printable ASCII throughout, and a listing asks for every one of them.
    const auto plain = [](char c) { return c >= 0x20 && c < 0x7F; };
    if (std::all_of(text.begin(), text.end(), plain)) return text;
    std::string result;
    result.reserve(text.size());
    char escape[16]; // room for any code point, though only those up to U+FFFF are escaped
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                std::snprintf(escape, sizeof escape, "\\x%02X", byte);
                result += escape;
            } else {
                result += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            // Not UTF-8: shown as the byte it is.
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            result += escape;
            ++i;
        } else if (const unsigned long code = codePoint(text, i, length); mustEscape(code)) {
            std::snprintf(escape, sizeof escape, "\\u%04lX", code);
            result += escape;
            i += length;
        } else {
            result.append(text, i, length);
            i += length;
        }
    }
    return result;
}

std::string escapedInJson(const std::string& json)
{
    std::string result;
    result.reserve(json.size());
    char escape[16]; // room for any code point, though only those up to U+FFFF are escaped
    for (std::size_t i = 0; i < json.size();) {
        const std::size_t length = static_cast<unsigned char>(json[i]) < 0x80 ? 0 : utf8SequenceLength(json, i);
        if (length > 0) {
            if (const unsigned long code = codePoint(json, i, length); mustEscape(code)) {
                std::snprintf(escape, sizeof escape, "\\u%04lx", code);
                result += escape;
                i += length;
                continue;
            }
        }
        const std::size_t taken = length > 0 ? length : 1;
        result.append(json, i, taken);
        i += taken;
    }
    return result;
}

std::string quoted(const std::string& text)
{
    return "'" + printable(text) + "'";
}

vesk::String toFrameworkText(const std::string& bytes, const char* whatItIs)
{
    if (bytes.find('\0') != std::string::npos)
        throw CToolError(std::string(whatItIs) + " " + quoted(bytes) + " contains a zero byte");
    vesk::String text(bytes);
    // The framework decodes invalid UTF-8 as the empty string.
    if (text.isEmpty() && !bytes.empty())
        throw CToolError(std::string(whatItIs) + " " + quoted(bytes) + " is not valid UTF-8");
    return text;
}

} // namespace tessim::tool
