#include <tools/Password.h>

#include <tools/ToolError.h>
#include <tools/platform/Files.h>
#include <tools/platform/Terminal.h>

#include <cstdlib>

namespace tessim::tool {

namespace {

std::string readWholeFile(const std::string& path)
{
    const CFileDescriptor file = openForReading(path, "cannot open password file " + quoted(path));
    const std::string what = "cannot read password file " + quoted(path);
    std::string text;
    char buffer[4096];
    for (;;) {
        const std::size_t count = readSome(file, buffer, sizeof buffer, what);
        if (count == 0) break;
        text.append(buffer, count);
        // Only the first line matters; do not read a huge file to its end.
        if (text.find('\n') != std::string::npos) break;
    }
    return text;
}

} // namespace

std::string firstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

CPasswordSource::CPasswordSource(const std::string& passwordFile)
{
    if (!passwordFile.empty()) {
        known = firstLine(readWholeFile(passwordFile));
        if (known.empty())
            throw CToolError("password file " + quoted(passwordFile) + " has an empty first line");
        return;
    }
    if (const char* fromEnvironment = std::getenv("TESSIM_PASSWORD")) known = fromEnvironment;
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
    answered = line;
    return line;
}

} // namespace tessim::tool
