#include <tools/platform/Process.h>

#include <cstdlib>

namespace tessim::tool {

std::vector<std::string> commandLineArguments(int argc, char** argv)
{
    // Unix hands over the bytes as they were given; the tool checks that names are UTF-8.
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> environmentVariable(const char* name)
{
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

void prepareStandardStreams()
{
}

} // namespace tessim::tool
