// tessim: ZIP archives from the shell, through the library's reader and writer.

#include <tools/Commands.h>
#include <tools/Reporter.h>
#include <tools/ToolError.h>
#include <tools/platform/Process.h>
#include <tools/platform/TimeZone.h>

#include <archive/Version.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

using namespace tessim::tool;

namespace {

// Shown by the commands that read encrypted entries: cat, extract and test. The writing commands
// pass a text of their own to addWritingOptions, because there the password encrypts.
const char* const passwordHelp =
    "Read the password from the first line of FILE (otherwise TESSIM_PASSWORD, otherwise a "
    "prompt on the terminal when an entry needs one)";

// The flags -0 to -9 are hidden from the option list, so this footer is where the help of create,
// add and update explains them. It has to stay in step with the names that addMethodOption and
// addEncryptionOption accept.
const char* const levelFooter =
    "Compression: -0 (no compression) to -9 (best); the default is zlib's, -6.\n"
    "--method bzip2, lzma, xz or zstd reads the level on its own scale; 7-Zip reads them all,\n"
    "bsdtar all without a password, Python's zipfile bzip2 and lzma, unzip bzip2.\n"
    "Passwords never come from the command line: use --password-file FILE or the environment\n"
    "variable TESSIM_PASSWORD. Entries are then encrypted with --encryption: aes256 (the\n"
    "default) or aes128, WinZip AES, which 7-Zip, WinZip and bsdtar read; or zipcrypto,\n"
    "traditional PKWARE encryption, which Info-ZIP unzip and Python's zipfile read too but\n"
    "which keeps out the casual reader only.";

// Ends without a line break, so each caller puts "\n" between this and the text that follows.
const char* const namingFooter =
    "Entries are named by the path as given ('src/a.c' stores 'src/a.c'), without a leading '/'\n"
    "and without what leads up to a '..' ('a/../b' stores 'b'); a directory's entries are named\n"
    "below it. -x PATTERN matches these names as 'tessim extract' matches ENTRY.";

// The option writes straight into `method` while the line is parsed, so the string must outlive
// the parse. IsMember compares exactly: a name outside the list, "Deflate" included, ends as a
// parse error and main returns exitUsage before any command runs. Without the option, `method`
// keeps the value it had.
void addMethodOption(CLI::App& command, std::string& method)
{
    command.add_option("--method", method, "The compression method of the entries (default: deflate)")
        ->type_name("METHOD")
        ->check(CLI::IsMember({"deflate", "store", "bzip2", "lzma", "zstd", "xz"}));
}

// Accepts a kind whether or not a password is given, since nothing here ties it to
// --password-file. As with --method, a word outside the list stops the parse.
void addEncryptionOption(CLI::App& command, std::string& encryption)
{
    command.add_option("--encryption", encryption, "With a password: aes256 (default), aes128 or zipcrypto")
        ->type_name("KIND")
        ->check(CLI::IsMember({"aes256", "aes128", "zipcrypto"}));
}

// Ten separate flags share one variable: "-9" sets `level` to 9, and with none of them `level`
// keeps its initial value. Several at once would silently overwrite each other here, which is why
// main counts them with countLevelFlags after parsing.
void addLevelFlags(CLI::App& command, int& level)
{
    // The callback runs during the parse, long after this loop has ended, so it must hold its own
    // copy of `value`; a reference would dangle. `level` is captured by reference because it is
    // the target, and it must live until then.
    for (int value = 0; value <= 9; ++value) {
        // Hidden one by one; the footer describes them together.
        command.add_flag_callback("-" + std::to_string(value), [&level, value] { level = value; })
            ->group("");
    }
}

/// How many of -0 .. -9 the command line gave `command`; 0 for a command without them.
int countLevelFlags(const CLI::App& command)
{
    // The sum counts occurrences, not distinct levels: "-1 -9" gives 2.
    int count = 0;
    // The no_throw lookup returns null for a command that never declared the flags, such as list,
    // so main can ask every subcommand alike; get_option would throw instead.
    for (int value = 0; value <= 9; ++value)
        if (const CLI::Option* flag = command.get_option_no_throw("-" + std::to_string(value)))
            count += static_cast<int>(flag->count());
    return count;
}

// Shared by the commands that select entries by ENTRY. It also has no closing line break, so
// whatever a command adds starts with "\n".
const char* const entryHelpFooter =
    "ENTRY is a name as 'tessim list' shows it or a pattern: '*' (any characters, '/' too),\n"
    "'?' (one character) and '[...]' (one of a set) match as unzip matches them; quote it so\n"
    "that the shell leaves it alone. A directory's name selects everything below it. An ENTRY\n"
    "that selects nothing is a failure; the others are still processed.";

// For commands that read an archive, where '-' means standard input. create words its own help,
// since '-' is standard output there, and add, update and delete do not offer '-'.
const char* const archiveHelp = "The archive; '-' reads it from standard input (a file named '-' is './-')";

/// -q and -v, which every command takes.
void addVerbosityFlags(CLI::App& command, CommonOptions& options)
{
    // Both flags set the same field, so -q and -v given together are no error: one simply replaces
    // the other.
    command.add_flag_callback("-q,--quiet", [&options] { options.verbosity = Verbosity::quiet; },
                              "Print errors only");
    command.add_flag_callback("-v,--verbose", [&options] { options.verbosity = Verbosity::verbose; },
                              "Print a line for each entry, and the whole account of each error");
}

/// -x PATTERN, for the commands that take exclusions.
void addExclusions(CLI::App& command, std::vector<std::string>& exclusions, const char* what)
{
    // An option bound to a vector would otherwise take every plain argument after it: in "create
    // -x '*.o' out.zip src", out.zip and src would become patterns and ARCHIVE would be missing.
    // With extra arguments off, each -x takes one value, and repeated ones add up in the vector.
    command.add_option("-x,--exclude", exclusions, what)->type_name("PATTERN")->allow_extra_args(false);
}

/// -j N of the commands that add entries.
void addCompressionJobs(CLI::App& command, int& jobs)
{
    // PositiveNumber turns 0 and negative counts into parse errors. Without -j, `jobs` keeps its
    // initial value, which stands for the default in the help text.
    command
        .add_option("-j,--jobs", jobs,
                    "Workers that compress at once: several files, and blocks of a large file, as pigz "
                    "does (default: one per processor; at most 256; 1: no workers; deflate only)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
}

/// What the command line gives the commands: each command's declare function binds its
/// options to its own member, and its run function reads them from there.
struct CommandValues {
    // Each subcommand has its own member, even where the types are equal as for create, add and
    // update, so options of one cannot write into another's values.
    ListOptions list;
    CatOptions cat;
    ExtractOptions extract;
    TestOptions test;
    WriteOptions create;
    WriteOptions add;
    WriteOptions update;
    // Belongs to the delete command; `delete` is a keyword and cannot name a member.
    DeleteOptions remove;
};

/// One command of the tool, as main() offers it on the command line and runs it.
struct CommandRow {
    /// The subcommand's name.
    const char* name;
    /// Its line in 'tessim --help', and the first line of 'tessim NAME --help'.
    const char* description;
    /// Declares its options, positionals and footer on its subcommand, bound to `values`.
    void (*declare)(CLI::App& command, CommandValues& values);
    /// Runs it with what the command line gave; returns the exit status.
    int (*run)(const CommandValues& values);
};

// Like the other declare functions, this only registers references into `values`; the fields are
// filled when main parses, so `values` must stay in place until the command has run.
void declareList(CLI::App& command, CommandValues& values)
{
    ListOptions& list = values.list;
    addVerbosityFlags(command, list);
    command.add_flag("--json", list.json, "One JSON object per entry and line");
    command.add_flag("-l,--modes", list.modes, "Show each entry's Unix mode ('-' where the archive has none)");
    // Positionals are filled in the order they are declared, so ARCHIVE must come before ENTRY:
    // "list a.zip x y" gives archive "a.zip" and entries "x" and "y".
    command.add_option("ARCHIVE", list.archive, archiveHelp)->required();
    command.add_option("ENTRY", list.entries, "Entries to list (default: all)");
    // One operand must be a std::string, because two C strings cannot be joined with +.
    command.footer(std::string(entryHelpFooter) + "\nWith -q the heading and the total line are left out.");
}

void declareCat(CLI::App& command, CommandValues& values)
{
    CatOptions& cat = values.cat;
    addVerbosityFlags(command, cat);
    command.add_option("--password-file", cat.passwordFile, passwordHelp)->type_name("FILE");
    command.add_option("ARCHIVE", cat.archive, archiveHelp)->required();
    // Required here, unlike in list, extract and test, where leaving ENTRY out means all entries:
    // "cat a.zip" alone is a usage error.
    command.add_option("ENTRY", cat.entries,
                       "Entries, in the order to write them (what one pattern selects: in archive order)")
        ->required();
    command.footer(entryHelpFooter);
}

void declareExtract(CLI::App& command, CommandValues& values)
{
    ExtractOptions& extract = values.extract;
    addVerbosityFlags(command, extract);
    addExclusions(command, extract.exclusions, "Leave out the entries that PATTERN selects (repeatable)");
    command.add_option("-d,--directory", extract.directory, "Where to extract (default: .)")
        ->type_name("DIR");
    command.add_flag("--overwrite", extract.overwrite, "Replace files that exist");
    command.add_option("--password-file", extract.passwordFile, passwordHelp)->type_name("FILE");
    // Declared here rather than through addCompressionJobs because that help text speaks of
    // compressing; the check on the number is the same.
    command
        .add_option("-j,--jobs", extract.jobs,
                    "Workers that extract at once when extracting every entry, each with its own "
                    "reader (default: one per processor; at most 256)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    command.add_option("ARCHIVE", extract.archive, archiveHelp)->required();
    command.add_option("ENTRY", extract.entries, "Entries to extract (default: all)");
    command.footer(std::string(entryHelpFooter) +
                   "\nEntries are never written outside DIR: names that climb out, absolute names, drive\n"
                   "letters and backslashes are refused, and symbolic links inside DIR are not followed.");
}

// Offers no -x, unlike extract, so ENTRY alone narrows what is tested.
void declareTest(CLI::App& command, CommandValues& values)
{
    TestOptions& test = values.test;
    addVerbosityFlags(command, test);
    command.add_option("--password-file", test.passwordFile, passwordHelp)->type_name("FILE");
    command
        .add_option("-j,--jobs", test.jobs,
                    "Workers that test at once, each with its own reader (default: one per processor; "
                    "at most 256)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    command.add_option("ARCHIVE", test.archive, archiveHelp)->required();
    command.add_option("ENTRY", test.entries, "Entries to test (default: all)");
    command.footer(std::string(entryHelpFooter) + "\nWith -q nothing is printed but errors; the exit status tells.");
}

/// What create, add and update share: the options that choose how files become entries.
/// `passwordHelp` says which entries the password encrypts.
void addWritingOptions(CLI::App& command, WriteOptions& options, const char* passwordHelp)
{
    addVerbosityFlags(command, options);
    addExclusions(command, options.exclusions, "Leave out the entries that PATTERN selects, by the names they would have (repeatable)");
    addLevelFlags(command, options.level);
    addMethodOption(command, options.method);
    command.add_flag("-y,--symlinks", options.symbolicLinks, "Store symbolic links as links instead of the files they lead to");
    // This `passwordHelp` is the parameter, which hides the constant of the same name above.
    command.add_option("--password-file", options.passwordFile, passwordHelp)->type_name("FILE");
    addEncryptionOption(command, options.encryption);
    addCompressionJobs(command, options.jobs);
}

void declareCreate(CLI::App& command, CommandValues& values)
{
    WriteOptions& create = values.create;
    addWritingOptions(command, create, "Encrypt the entries with the password on the first line of FILE");
    // ARCHIVE and PATH are declared by each writing command and not in addWritingOptions, because
    // their help texts differ.
    command.add_option("ARCHIVE", create.archive, "The archive to create; - writes it to standard output")->required();
    command.add_option("PATH", create.paths, "Files and directories (added recursively)")->required();
    command.footer(std::string(namingFooter) + "\n" + levelFooter);
}

void declareAdd(CLI::App& command, CommandValues& values)
{
    WriteOptions& add = values.add;
    addWritingOptions(command, add, "Encrypt the new entries with the password on the first line of FILE");
    command.add_option("ARCHIVE", add.archive, "The archive to append to")->required();
    command.add_option("PATH", add.paths, "Files and directories (added recursively)")->required();
    command.footer(std::string(namingFooter) + "\n" + levelFooter +
                   "\nThe archive is replaced only when every entry was added; otherwise it "
                   "is left as it was.");
}

void declareUpdate(CLI::App& command, CommandValues& values)
{
    WriteOptions& update = values.update;
    addWritingOptions(command, update, "Encrypt the new entries with the password on the first line of FILE");
    command.add_option("ARCHIVE", update.archive, "The archive to update")->required();
    command.add_option("PATH", update.paths, "Files and directories (walked recursively)")->required();
    command.footer(std::string(namingFooter) + "\n" + levelFooter +
                   "\nAn entry is replaced when its file is newer than it; files without an entry are added\n"
                   "(as 'zip -u' does). The other entries are kept as they are stored, encrypted ones\n"
                   "included, without their passwords. Replaced entries move to the end of the archive.\n"
                   "The archive is replaced only when everything succeeded; otherwise it is left as it was.");
}

void declareDelete(CLI::App& command, CommandValues& values)
{
    DeleteOptions& remove = values.remove;
    addVerbosityFlags(command, remove);
    command.add_option("ARCHIVE", remove.archive, "The archive to delete from")->required();
    // Required, so that "delete a.zip" is refused as a usage error instead of meaning all entries,
    // as a missing ENTRY does in list.
    command.add_option("ENTRY", remove.entries, "Entries to delete")->required();
    command.footer(std::string(entryHelpFooter) +
                   "\nThe other entries are kept as they are stored, encrypted ones included, without\n"
                   "their passwords. The archive is replaced only when everything succeeded; otherwise\n"
                   "it is left as it was.");
}

/// The commands, in the order that 'tessim --help' lists them.
const CommandRow commandTable[] = {
    {"list", "List all or the selected entries: name, size, compressed size, time", declareList,
     [](const CommandValues& values) { return runList(values.list); }},
    {"cat", "Write the selected entries' data to standard output", declareCat,
     [](const CommandValues& values) { return runCat(values.cat); }},
    {"extract", "Extract all or the selected entries below a directory", declareExtract,
     [](const CommandValues& values) { return runExtract(values.extract); }},
    {"test", "Read every (or every selected) entry to its end, checking sizes and CRCs", declareTest,
     [](const CommandValues& values) { return runTest(values.test); }},
    {"create", "Create a new archive (refuses an existing one)", declareCreate,
     [](const CommandValues& values) { return runCreate(values.create); }},
    {"add", "Append to an existing archive", declareAdd,
     [](const CommandValues& values) { return runAdd(values.add); }},
    {"update", "Replace the entries whose files are newer, and add new files", declareUpdate,
     [](const CommandValues& values) { return runUpdate(values.update); }},
    {"delete", "Take entries out of an archive", declareDelete,
     [](const CommandValues& values) { return runDelete(values.remove); }},
};

// Compares the whole name, case included, so "List" or "ex" is no command. It reads the same table
// that main registers from, so a new row is known here at once.
bool isCommand(const char* name)
{
    for (const CommandRow& row : commandTable)
        if (std::strcmp(row.name, name) == 0) return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread starts: extract -j converts times on several.
    readTimeZoneOnce();
    prepareStandardStreams();
    // UTF-8 on every system, for CLI11 and all that follows.
    std::vector<std::string> arguments = commandLineArguments(argc, argv);
    // These pointers lead into the strings of `arguments`, which must be neither changed nor
    // destroyed while argv is in use.
    std::vector<char*> argumentPointers;
    for (std::string& argument : arguments) argumentPointers.push_back(argument.data());
    // Taken before the closing null is appended, so the null is not counted: three arguments give
    // argc 3 and four pointers, with argv[argc] null as C programs expect.
    argc = static_cast<int>(argumentPointers.size());
    argumentPointers.push_back(nullptr);
    // Only after the last push_back, which may move the vector's storage.
    argv = argumentPointers.data();
    CLI::App app{"tessim: list, read, test, extract, create, extend, update and prune ZIP archives.", "tessim"};
    // The library's own version: the tool is one of its programs, and this shows which
    // libtessim it loaded.
    app.set_version_flag("--version", std::string("tessim ") + tessim::versionString());
    // Exactly one command is needed, so a bare "tessim" fails in the parse.
    app.require_subcommand(1);
    // Options start with '-' on every system: CLI11 takes "/x" for an option on Windows, which
    // would make a path such as /tmp/a.zip one.
    app.allow_windows_style_options(false);
    app.footer("ENTRY arguments are names or patterns ('src/*.h'), and ARCHIVE '-' is standard input, for\n"
               "list, cat, test and extract. Every command takes -q (errors only) and -v (a line for each\n"
               "entry, and errors in full).\n"
               "Exit status: 0 on success, 1 when anything failed (the other entries are still "
               "processed),\n2 for a wrong command line. Run 'tessim COMMAND --help' for a command.");

    // The options and callbacks declared below keep references into this object, and the chosen
    // command reads it after the parse.
    CommandValues values;
    // One subcommand for each row, in the table's order.
    std::vector<CLI::App*> subcommands;
    for (const CommandRow& row : commandTable) {
        CLI::App* command = app.add_subcommand(row.name, row.description);
        row.declare(*command, values);
        subcommands.push_back(command);
    }

    // Catches a mistyped command before CLI11 words the error its own way: "tessim lst a.zip"
    // reports 'lst'. A first argument that starts with '-', such as --help, is left to the parser.
    // An empty argument counts as an unknown command, since its first character is the terminating
    // zero.
    if (argc > 1 && argv[1][0] != '-' && !isCommand(argv[1])) {
        std::fprintf(stderr, "tessim: unknown command %s\nRun with --help for more information.\n",
                     quoted(argv[1]).c_str());
        return exitUsage;
    }
    try {
        app.parse(argc, argv);
        // Must follow the parse, which fills the counts, and stay inside this try, so that the
        // error thrown for "create -1 -9 a.zip src" is reported like any other parse error.
        for (const CLI::App* command : subcommands) {
            if (command->parsed() && countLevelFlags(*command) > 1)
                throw CLI::ValidationError("-0 .. -9", "give at most one compression level");
        }
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for --help and --version; exit() prints the text and returns 0 for
        // those. Its other codes are numbers of its own, so they are all folded into exitUsage.
        const int status = app.exit(error);
        return status == 0 ? exitSuccess : exitUsage;
    }

    try {
        // The index joins the two lists: subcommands[i] was made from commandTable[i], so both
        // must keep the same order or the wrong command would run.
        for (std::size_t i = 0; i < subcommands.size(); ++i)
            if (subcommands[i]->parsed()) return commandTable[i].run(values);
    } catch (const std::exception& error) {
        // describe escapes control characters, so a name with a line break in it still gives one
        // line, the break shown as \x0A.
        std::fprintf(stderr, "tessim: %s\n", describe(error, false).c_str());
        return exitFailure;
    }
    // Not reached after a successful parse, because require_subcommand(1) ensures that one
    // subcommand was parsed.
    return exitUsage;
}
