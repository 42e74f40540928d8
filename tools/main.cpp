// tessim: ZIP archives from the shell, through the library's reader and writer.

#include <tools/Commands.h>
#include <tools/Reporter.h>
#include <tools/ToolError.h>

#include <archive/Version.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

using namespace tessim::tool;

namespace {

const char* const passwordHelp =
    "Read the password from the first line of FILE (otherwise TESSIM_PASSWORD, otherwise a "
    "prompt on the terminal when an entry needs one)";

const char* const levelFooter =
    "Compression: -0 (no compression) to -9 (best); the default is zlib's, -6.\n"
    "Passwords never come from the command line: use --password-file FILE or the environment\n"
    "variable TESSIM_PASSWORD. Entries are then encrypted with traditional PKWARE encryption,\n"
    "which keeps out the casual reader only.";

void addLevelFlags(CLI::App& command, int& level)
{
    for (int value = 0; value <= 9; ++value) {
        // Hidden one by one; the footer describes them together.
        command.add_flag_callback("-" + std::to_string(value), [&level, value] { level = value; })
            ->group("");
    }
}

int countLevelFlags(const CLI::App& command)
{
    int count = 0;
    for (int value = 0; value <= 9; ++value)
        count += static_cast<int>(command.count("-" + std::to_string(value)));
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    // Without TZ, glibc looks at /etc/localtime again at every time conversion, one stat per
    // extracted file; naming the same file makes it read it once. Set before any thread starts.
    if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
    CLI::App app{"tessim: list, read, test, extract, create and extend ZIP archives.", "tessim"};
    // The library's own version: the tool is one of its programs, and this shows which
    // libtessim it loaded.
    app.set_version_flag("--version", std::string("tessim ") + tessim::versionString());
    app.require_subcommand(1);
    app.footer("Exit status: 0 on success, 1 when anything failed (the other entries are still "
               "processed),\n2 for a wrong command line. Run 'tessim COMMAND --help' for a command.");

    ListOptions list;
    CLI::App* listCommand = app.add_subcommand("list", "List the entries: name, size, compressed size, time");
    listCommand->add_flag("--json", list.json, "One JSON object per entry and line");
    listCommand->add_option("ARCHIVE", list.archive, "The archive")->required();

    CatOptions cat;
    CLI::App* catCommand = app.add_subcommand("cat", "Write entries' data to standard output");
    catCommand->add_option("--password-file", cat.passwordFile, passwordHelp)->type_name("FILE");
    catCommand->add_option("ARCHIVE", cat.archive, "The archive")->required();
    catCommand->add_option("ENTRY", cat.entries, "Entries, in the order to write them")->required();

    ExtractOptions extract;
    CLI::App* extractCommand =
        app.add_subcommand("extract", "Extract all or the named entries below a directory");
    extractCommand->add_option("-d,--directory", extract.directory, "Where to extract (default: .)")
        ->type_name("DIR");
    extractCommand->add_flag("--overwrite", extract.overwrite, "Replace files that exist");
    extractCommand->add_option("--password-file", extract.passwordFile, passwordHelp)->type_name("FILE");
    extractCommand
        ->add_option("-j,--jobs", extract.jobs,
                     "Workers that extract at once when extracting every entry, each with its own "
                     "reader (default: one per processor; at most 256)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    extractCommand->add_option("ARCHIVE", extract.archive, "The archive")->required();
    extractCommand->add_option("ENTRY", extract.entries, "Entries to extract (default: all)");
    extractCommand->footer(
        "Entries are never written outside DIR: names that climb out, absolute names, drive\n"
        "letters and backslashes are refused, and symbolic links inside DIR are not followed.");

    TestOptions test;
    CLI::App* testCommand = app.add_subcommand("test", "Read every entry to its end, checking sizes and CRCs");
    testCommand->add_option("--password-file", test.passwordFile, passwordHelp)->type_name("FILE");
    testCommand
        ->add_option("-j,--jobs", test.jobs,
                     "Workers that test at once, each with its own reader (default: one per processor; "
                     "at most 256)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    testCommand->add_option("ARCHIVE", test.archive, "The archive")->required();

    WriteOptions create;
    CLI::App* createCommand = app.add_subcommand("create", "Create a new archive (refuses an existing one)");
    addLevelFlags(*createCommand, create.level);
    createCommand->add_option("--password-file", create.passwordFile, "Encrypt the entries with the password on the first line of FILE")
        ->type_name("FILE");
    createCommand->add_option("ARCHIVE", create.archive, "The archive to create")->required();
    createCommand->add_option("PATH", create.paths, "Files and directories (added recursively)")->required();
    createCommand->footer(levelFooter);

    WriteOptions add;
    CLI::App* addCommand = app.add_subcommand("add", "Append to an existing archive");
    addLevelFlags(*addCommand, add.level);
    addCommand->add_option("--password-file", add.passwordFile, "Encrypt the new entries with the password on the first line of FILE")
        ->type_name("FILE");
    addCommand->add_option("ARCHIVE", add.archive, "The archive to append to")->required();
    addCommand->add_option("PATH", add.paths, "Files and directories (added recursively)")->required();
    addCommand->footer(std::string(levelFooter) +
                       "\nThe archive is replaced only when every entry was added; otherwise it "
                       "is left as it was.");

    const auto isCommand = [&app](const std::string& name) {
        const auto commands = app.get_subcommands([](const CLI::App*) { return true; });
        return std::any_of(commands.begin(), commands.end(),
                           [&name](const CLI::App* command) { return command->check_name(name); });
    };
    if (argc > 1 && argv[1][0] != '-' && !isCommand(argv[1])) {
        std::fprintf(stderr, "tessim: unknown command %s\nRun with --help for more information.\n",
                     quoted(argv[1]).c_str());
        return exitUsage;
    }
    try {
        app.parse(argc, argv);
        for (CLI::App* command : {createCommand, addCommand}) {
            if (command->parsed() && countLevelFlags(*command) > 1)
                throw CLI::ValidationError("-0 .. -9", "give at most one compression level");
        }
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? exitSuccess : exitUsage;
    }

    try {
        if (listCommand->parsed()) return runList(list);
        if (catCommand->parsed()) return runCat(cat);
        if (extractCommand->parsed()) return runExtract(extract);
        if (testCommand->parsed()) return runTest(test);
        if (createCommand->parsed()) return runCreate(create);
        if (addCommand->parsed()) return runAdd(add);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tessim: %s\n", describe(error).c_str());
        return exitFailure;
    }
    return exitUsage;
}
