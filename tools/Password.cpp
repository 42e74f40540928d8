#include <tools/Password.h>

#include <tools/ToolError.h>
#include <tools/platform/Files.h>
#include <tools/platform/Process.h>
#include <tools/platform/Terminal.h>

#include <framework/String.h>

#include <algorithm>
#include <cstdlib>

namespace tessim::tool {

namespace {

/// The first line of the file at `path`, without its line break. Reads no further than a
/// password can reach, so that a file without line breaks (/dev/zero) does not make the tool
/// read without end. Throws CToolError.
std::string readFirstLine(const std::string& path)
{
    const CFileDescriptor file = openForReading(path, "cannot open password file " + quoted(path));
    const std::string what = "cannot read password file " + quoted(path);
    std::string text;
    char buffer[4096];
    // The bound, a CR and the LF that ends the line.
    const std::size_t enough = maxPasswordBytes + 2;
    while (text.size() < enough && text.find('\n') == std::string::npos) {
        const std::size_t count = readSome(file, buffer, std::min(sizeof buffer, enough - text.size()), what);
        if (count == 0) break;
        text.append(buffer, count);
    }
    const std::string line = firstLine(text);
    if (line.size() > maxPasswordBytes)
        throw CToolError("password file " + quoted(path) + " has a first line longer than " +
                         std::to_string(maxPasswordBytes) + " bytes, which is no password");
    return line;
}

} // namespace

void checkPassword(const std::string& password, const std::string& origin)
{
    // The texts name where the password came from and never show it.
    if (password.size() > maxPasswordBytes)
        throw CToolError("the password from " + origin + " is longer than " + std::to_string(maxPasswordBytes) +
                         " bytes");
    if (password.find('\0') != std::string::npos)
        throw CToolError("the password from " + origin +
                         " contains a zero byte, which would cut it short there");
    // The library takes passwords as text: bytes that are not UTF-8 would become another
    // password, or none at all, and the entries would not be encrypted as asked.
    if (vesk::String(password).toUTF8() != password)
        throw CToolError("the password from " + origin + " is not valid UTF-8");
}

std::string firstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

CPasswordSource::CPasswordSource(const std::string& passwordFile)
{
    if (!passwordFile.empty()) {
        known = readFirstLine(passwordFile);
        if (known.empty())
            throw CToolError("password file " + quoted(passwordFile) + " has an empty first line");
        checkPassword(known, "password file " + quoted(passwordFile));
        return;
    }
    if (const std::optional<std::string> fromEnvironment = environmentVariable("TESSIM_PASSWORD")) {
        known = *fromEnvironment;
        checkPassword(known, "TESSIM_PASSWORD");
    }
}

bool CPasswordSource::canPrompt() const
{
    return known.empty() && !prompted && standardInputIsTerminal();
}

std::string CPasswordSource::prompt(const std::string& archiveName)
{
    prompted = true;
    std::string line = readLineWithoutEcho("Password for " + quoted(archiveName) + ": ",
                                           "cannot turn off echo on the terminal to ask for the password");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    checkPassword(line, "the terminal");
    answered = line;
    return line;
}

} // namespace tessim::tool
