#include <tools/Reporter.h>

#include <tools/Progress.h>
#include <tools/ToolError.h>

#include <cstdio>

namespace tessim::tool {

void CReporter::fail(const std::string& what, const std::exception& error)
{
    ++failures;
    print(printable(what) + ": " + describe(error));
}

void CReporter::fail(const std::string& text)
{
    ++failures;
    print(printable(text));
}

void CReporter::note(const std::string& text)
{
    print(printable(text));
}

void CReporter::print(const std::string& text)
{
    if (sink) {
        sink("tessim: " + command + ": " + text);
        return;
    }
    if (progress) progress->clear();
    std::fflush(stdout);
    std::fprintf(stderr, "tessim: %s: %s\n", command.c_str(), text.c_str());
    std::fflush(stderr);
}

} // namespace tessim::tool
