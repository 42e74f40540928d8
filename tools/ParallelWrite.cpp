#include <tools/ParallelWrite.h>

#include <tools/ArchiveInput.h>
#include <tools/LocalTime.h>
#include <tools/Parallel.h>
#include <tools/Progress.h>
#include <tools/Reporter.h>

#include <archive/EntryCompressor.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace tessim::tool {

namespace {

/// One piece of work between reading and writing, in the order of the entries.
struct Job {
    enum class Kind {
        Directory,  ///< an entry without data
        Data,       ///< data to compress: a whole entry, or one of its blocks
        OpenFailed, ///< the file could not be opened: reported, nothing written
        ReadFailed, ///< the file could not be read to its end: its entry is spoiled
    };

    std::size_t item = 0;
    Kind kind = Kind::Data;
    /// The entry's first and last job; a job that is both holds the whole entry.
    bool first = true;
    bool last = true;
    std::vector<unsigned char> input;
    /// The data right before `input` in the file, for a block after the first.
    std::vector<unsigned char> dictionary;
    tessim::CCompressedPiece output;
    /// Why the file could not be opened or read, or why compressing failed.
    std::exception_ptr failure;
    /// At the last job of a file: changedWhileRead's verdict.
    std::string change;
    bool done = false;
};

/// The workers and the window of jobs. Jobs go in and come out in order; workers take the
/// oldest that waits. Its destructor stops the workers, whatever is left undone.
class CCompressionPipeline {
public:
    /// At most `maxJobs` jobs and `maxBytes` of their data are between being read and being written.
    CCompressionPipeline(int workers, tessim::CompressionMethod method, int level, std::size_t maxJobs,
                         std::size_t maxBytes)
        : maxJobs(maxJobs), maxBytes(maxBytes)
    {
        // Made here, so that a level or method that cannot be written fails before any thread.
        std::vector<tessim::CEntryCompressor> compressors;
        for (int i = 0; i < workers; ++i) compressors.emplace_back(method, level);
        threads.reserve(static_cast<std::size_t>(workers));
        try {
            for (tessim::CEntryCompressor& compressor : compressors)
                threads.emplace_back([this, compressor = std::move(compressor)]() mutable { work(compressor); });
        } catch (...) {
            stopWorkers();
            throw;
        }
    }

    CCompressionPipeline(const CCompressionPipeline&) = delete;
    CCompressionPipeline& operator=(const CCompressionPipeline&) = delete;
    ~CCompressionPipeline() { stopWorkers(); }

    /// Whether `submit` would have to wait for the oldest job to be written first.
    bool full() const noexcept { return inOrder.size() >= maxJobs || bytesInFlight >= maxBytes; }
    bool empty() const noexcept { return inOrder.empty(); }

    void submit(std::unique_ptr<Job> job)
    {
        const bool compress = job->kind == Job::Kind::Data;
        bytesInFlight += job->input.size();
        const std::lock_guard<std::mutex> lock(mutex);
        if (!compress) job->done = true;
        inOrder.push_back(std::move(job));
        if (compress) {
            waiting.push_back(inOrder.back().get());
            workToDo.notify_one();
        }
    }

    /// The oldest job, once it is done.
    std::unique_ptr<Job> takeOldest()
    {
        std::unique_lock<std::mutex> lock(mutex);
        jobDone.wait(lock, [this] { return inOrder.front()->done; });
        std::unique_ptr<Job> job = std::move(inOrder.front());
        inOrder.pop_front();
        bytesInFlight -= job->input.size();
        return job;
    }

private:
    void work(tessim::CEntryCompressor& compressor)
    {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                workToDo.wait(lock, [this] { return stopping || !waiting.empty(); });
                if (stopping) return;
                job = waiting.front();
                waiting.pop_front();
            }
            try {
                if (job->first && job->last)
                    compressor.compress(job->input.data(), job->input.size(), job->output);
                else
                    compressor.compressPiece(job->dictionary.data(), job->dictionary.size(), job->input.data(),
                                             job->input.size(), job->last, job->output);
            } catch (...) {
                job->failure = std::current_exception();
            }
            const std::lock_guard<std::mutex> lock(mutex);
            job->done = true;
            jobDone.notify_all();
        }
    }

    void stopWorkers() noexcept
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        workToDo.notify_all();
        for (std::thread& thread : threads) thread.join();
        threads.clear();
    }

    const std::size_t maxJobs;
    const std::size_t maxBytes;
    /// The data of the jobs in `inOrder`; the calling thread's alone.
    std::size_t bytesInFlight = 0;
    std::mutex mutex;
    std::condition_variable workToDo;
    std::condition_variable jobDone;
    bool stopping = false;
    std::deque<std::unique_ptr<Job>> inOrder;
    std::deque<Job*> waiting;
    std::vector<std::thread> threads;
};

/// Writes the jobs, in order, into the writer: the calling thread's half of addInParallel.
class CEntryAssembler {
public:
    CEntryAssembler(const ParallelAdd& add, const std::vector<SourceItem>& items) : add(add), items(items) {}

    /// Writes `job`; false when it stops everything (a file that could not be opened, with
    /// allOrNothing).
    bool write(Job& job)
    {
        const SourceItem& item = items[job.item];
        switch (job.kind) {
        case Job::Kind::OpenFailed:
            try {
                std::rethrow_exception(job.failure);
            } catch (const std::exception& error) {
                add.reporter.fail("cannot add " + quoted(item.localPath), error);
            }
            if (add.allOrNothing) return false;
            add.progress.finishEntry();
            return true;
        case Job::Kind::Directory:
            try {
                add.writer.beginAddFile(entryPathToURI(item.entryName), toTimeFields(item.modified),
                                        entryOptionsFor(item, add.method))
                    ->close();
            } catch (const std::exception& error) {
                throw CArchiveSpoiled("cannot begin entry " + quoted(item.entryName), error);
            }
            if (add.reportEntries) add.reporter.entry("  adding: " + item.entryName);
            add.progress.finishEntry();
            return true;
        case Job::Kind::ReadFailed:
        case Job::Kind::Data:
            break;
        }
        if (job.first && job.kind == Job::Kind::Data) begin(item);
        try {
            if (job.failure) std::rethrow_exception(job.failure);
            stream->write(job.output.bytes.data(), static_cast<std::int32_t>(job.output.bytes.size()),
                          vesk::IOutStream::None);
            crc = tessim::CEntryCompressor::combineCrc(crc, job.output.crc, job.output.size);
            size += job.output.size;
            add.progress.addBytes(job.output.size);
            add.pacer.wrote(job.output.bytes.size());
            if (job.last) {
                stream->finish(crc, size);
                stream.reset();
            }
        } catch (const std::exception& error) {
            abandon();
            throw CArchiveSpoiled("entry " + quoted(item.entryName) + " was not written whole", error);
        }
        if (job.last) {
            if (!job.change.empty()) add.reporter.fail(job.change);
            if (add.reportEntries) add.reporter.entry("  adding: " + item.entryName);
            add.progress.finishEntry();
        }
        return true;
    }

private:
    void begin(const SourceItem& item)
    {
        try {
            tessim::CZipEntryOptions options = entryOptionsFor(item, add.method);
            options.level = add.level;
            stream = add.writer.beginAddCompressedFile(entryPathToURI(item.entryName), toTimeFields(item.modified),
                                                       options);
        } catch (const std::exception& error) {
            throw CArchiveSpoiled("cannot begin entry " + quoted(item.entryName), error);
        }
        crc = 0;
        size = 0;
    }

    /// Ends an entry that cannot be finished; it is left damaged, and the archive is spoiled.
    void abandon() noexcept
    {
        if (!stream) return;
        try {
            stream->close();
        } catch (const std::exception&) {
            // The entry cannot be finished without its CRC and size: that is the point.
        }
        stream.reset();
    }

    const ParallelAdd& add;
    const std::vector<SourceItem>& items;
    vesk::P<tessim::ICompressedEntryStream> stream;
    std::uint32_t crc = 0;
    std::int64_t size = 0;
};

/// Reads into `buffer` until it holds `size` bytes or the file ends; the count read.
std::size_t readBlock(const OpenSource& source, std::vector<unsigned char>& buffer, std::size_t size,
                      const std::string& what)
{
    buffer.resize(size);
    std::size_t filled = 0;
    while (filled < size) {
        const std::size_t count = readSome(source.file, buffer.data() + filled, size - filled, what);
        if (count == 0) break;
        filled += count;
    }
    buffer.resize(filled);
    // What waits in the window is bounded by the data's size: a short block (a small file, a
    // file's end) gives back the room it did not fill.
    if (filled < size) buffer.shrink_to_fit();
    return filled;
}

} // namespace

bool compressesInParallel(tessim::CompressionMethod method) noexcept
{
    return tessim::CEntryCompressor::compressesInPieces(method);
}

int compressionWorkers(int jobs, tessim::CompressionMethod method)
{
    return compressesInParallel(method) ? workerCount(jobs) : 1;
}

bool addInParallel(const ParallelAdd& add, const std::vector<SourceItem>& items, int workers)
{
    // Bounded by bytes, so that memory stays as it is for any file sizes, and by jobs, many of
    // them: a block that takes long to compress, at the head of the window, must not keep the
    // other workers idle while many small files could pass it.
    const auto perWorker = static_cast<std::size_t>(workers);
    CCompressionPipeline pipeline(workers, add.method, add.level, 16 * perWorker + 2,
                                  2 * perWorker * parallelBlockSize + parallelBlockSize);
    CEntryAssembler assembler(add, items);
    // Writes the oldest job while the window is full; false when that stops everything.
    auto makeRoom = [&] {
        while (pipeline.full()) {
            std::unique_ptr<Job> job = pipeline.takeOldest();
            if (!assembler.write(*job)) return false;
        }
        return true;
    };
    auto submit = [&](std::unique_ptr<Job> job) {
        if (!makeRoom()) return false;
        pipeline.submit(std::move(job));
        return true;
    };

    for (std::size_t index = 0; index < items.size(); ++index) {
        const SourceItem& item = items[index];
        std::unique_ptr<Job> job = std::make_unique<Job>();
        job->item = index;
        if (item.isDirectory) {
            job->kind = Job::Kind::Directory;
            if (!submit(std::move(job))) return false;
            continue;
        }
        job->kind = Job::Kind::Data;
        if (item.isSymbolicLink) {
            job->input.assign(item.linkTarget.begin(), item.linkTarget.end());
            if (!submit(std::move(job))) return false;
            continue;
        }
        OpenSource source;
        try {
            source = openSource(item);
        } catch (const std::exception&) {
            job->kind = Job::Kind::OpenFailed;
            job->failure = std::current_exception();
            if (!submit(std::move(job))) return false;
            continue;
        }
        // Each block is held back until the next is read, so that it is known whether it is
        // the last; a file of one block is compressed whole. A read that fails ends the file's
        // jobs with one that spoils its entry when it is written, in order; what writing older
        // jobs throws meanwhile is the archive's failure and goes on up.
        const std::string what = "cannot read " + quoted(item.localPath);
        std::exception_ptr readFailure;
        auto readInto = [&](std::vector<unsigned char>& buffer) -> std::size_t {
            try {
                return readBlock(source, buffer, parallelBlockSize, what);
            } catch (const std::exception&) {
                readFailure = std::current_exception();
                return 0;
            }
        };
        std::int64_t bytesRead = static_cast<std::int64_t>(readInto(job->input));
        while (!readFailure && job->input.size() == parallelBlockSize) {
            std::unique_ptr<Job> next = std::make_unique<Job>();
            next->item = index;
            next->first = false;
            const std::size_t count = readInto(next->input);
            if (readFailure || count == 0) break;
            bytesRead += static_cast<std::int64_t>(count);
            job->last = false;
            const std::size_t keep = std::min(job->input.size(), tessim::CEntryCompressor::dictionarySize);
            next->dictionary.assign(job->input.end() - static_cast<std::ptrdiff_t>(keep), job->input.end());
            if (!submit(std::move(job))) return false;
            job = std::move(next);
        }
        if (!readFailure) {
            try {
                job->change = changedWhileRead(item, source, bytesRead);
            } catch (const std::exception&) {
                readFailure = std::current_exception();
            }
        }
        if (readFailure) {
            job->kind = Job::Kind::ReadFailed;
            job->failure = readFailure;
        }
        if (!submit(std::move(job))) return false;
    }
    while (!pipeline.empty()) {
        std::unique_ptr<Job> job = pipeline.takeOldest();
        if (!assembler.write(*job)) return false;
    }
    return true;
}

} // namespace tessim::tool
