/*
 * Builds each message as one line and either hands it to the sink or prints it after clearing the
 * progress line. The failure count is raised in fail() and not in print(), so that notes leave the
 * exit status alone.
 */
#include <tools/Reporter.h>

#include <tools/Progress.h>
#include <tools/ToolError.h>

#include <cstdio>

namespace tessim::tool {

void CReporter::fail(const std::string& what, const std::exception& error)
{
    ++failures;
    if (dynamic_cast<const CNamedFailure*>(&error))
        print(describe(error, verbose()));
    else
        print(printable(what) + ": " + describe(error, verbose()));
}

void CReporter::fail(const std::string& text)
{
    ++failures;
    print(printable(text));
}

void CReporter::note(const std::string& text)
{
    if (!quiet()) print(printable(text));
}

void CReporter::entry(const std::string& text)
{
    if (!verbose()) return;
    const std::string line = printable(text);
    if (sink) {
        // With a sink, neither the progress line nor a stream is touched here; that is left to
        // whoever receives the line.
        sink(line, true);
        return;
    }
    if (progress) progress->clear();
    std::FILE* const out = entriesOnStandardError ? stderr : stdout;
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

void CReporter::print(const std::string& text)
{
    if (sink) {
        sink("tessim: " + command + ": " + text, false);
        return;
    }
    if (progress) progress->clear();
    std::fflush(stdout);
    std::fprintf(stderr, "tessim: %s: %s\n", command.c_str(), text.c_str());
    std::fflush(stderr);
}

} // namespace tessim::tool
