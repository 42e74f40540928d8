/*
 * Runs one worker for each range of archive entries, each with its own input and reporter, while
 * all their lines pass through one shared COrderedErrors. A worker opens the archive, moves to
 * just before its range and hands over to the work, which calls next() to reach each entry. What
 * it throws becomes a failure of its own reporter, and the counts are summed at the end.
 */
#include <tools/EntryLanes.h>
#include <tools/Parallel.h>
#include <tools/ToolError.h>

#include <framework/LocalFileSystem.h>

#include <memory>

namespace tessim::tool {

void EntryLane::next()
{
    if (!input.nextFile()) throw CToolError("the archive changed while it was being read");
}

void runEntryLanes(const std::string& command, const CArchiveArgument& archive, CPasswordSource& passwords,
                   const std::vector<std::pair<std::size_t, std::size_t>>& ranges, CProgress* progress,
                   const std::string& failure, CReporter& reporter,
                   const std::function<void(EntryLane& lane)>& work)
{
    const int lanes = static_cast<int>(ranges.size());
    // Declared before the reporters because their sinks keep a reference to it.
    COrderedErrors errors(lanes, progress);
    std::vector<std::unique_ptr<CReporter>> reporters;
    for (int lane = 0; lane < lanes; ++lane) {
        reporters.push_back(std::make_unique<CReporter>(command, reporter.verbosity()));
        reporters.back()->setSink(
            [&errors, lane](const std::string& line, bool standardOutput) { errors.print(lane, line, standardOutput); });
    }
    runWorkers(lanes, [&](int lane) {
        // A lane's lines are held until every earlier lane has finished, failing or not.
        struct CFinish {
            COrderedErrors& errors;
            int lane;
            // Runs after the catch block below, so a failure reported there still belongs to this
            // lane's lines.
            ~CFinish() { errors.finish(lane); }
        } finish{errors, lane};
        CReporter& own = *reporters[static_cast<std::size_t>(lane)];
        try {
            auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
            CArchiveInput input(fileSystem.get(), archive.path(), passwords, archive.display());
            // A password prompt waits until the earlier lanes' lines are out.
            input.setBeforePrompt([&errors, lane] { errors.waitForEarlierLanes(lane); });
            // The end is exclusive: {10, 25} is 15 entries, entered through goToEntry(9).
            const auto [first, end] = ranges[static_cast<std::size_t>(lane)];
            EntryLane share{lane, input, own, end - first};
            // The lane starts just before its first entry, which its first next() reaches.
            if (first > 0 && !input.goToEntry(static_cast<std::int64_t>(first) - 1))
                throw CToolError("the archive changed while it was being read");
            work(share);
        } catch (const std::exception& error) {
            own.fail(failure, error);
        }
    });
    // Only the counts are added, since the sinks already passed the lines on.
    for (const std::unique_ptr<CReporter>& own : reporters) reporter.countFailures(own->failureCount());
}

} // namespace tessim::tool
