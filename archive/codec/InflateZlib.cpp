// Method 8, deflate, read through zlib's inflate.

#include "CodecTable_p.h"
#include "ZlibStream_p.h"

namespace tessim::detail::codec {

namespace {

// Keeps one inflate state from entry to entry. The data's own final block ends an entry, with
// Status::End, so whatever input follows it stays counted in unusedInput.
class CInflateZlib final : public CCodec {
public:
    ~CInflateZlib() override
    {
        if (initialised) inflateEnd(&stream);
    }

    int start() noexcept override
    {
        // The state is made once and reset for every further entry: a walk over many small
        // entries would otherwise spend its time allocating zlib's window.
        if (!initialised) {
            stream = z_stream{};
            // Negative window bits select raw deflate, with no zlib header or checksum around it,
            // and the full 32 KiB window; corruption that still decodes is not noticed here.
            const int result = inflateInit2(&stream, -MAX_WBITS);
            if (result != Z_OK) return result;
            initialised = true;
        } else {
            const int result = inflateReset(&stream);
            if (result != Z_OK) return result;
        }
        // inflateReset leaves next_in and avail_in alone, so bytes left over from the previous
        // entry would otherwise be read as the start of this one.
        pending.clear(stream);
        return Z_OK;
    }

    void input(const unsigned char* data, std::size_t size) noexcept override
    {
        pending.set(stream, data, size);
    }

    void endInput() noexcept override {}

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        const uInt given = zlibRoom(room);
        stream.next_out = out;
        stream.avail_out = given;
        pending.refill(stream);
        const int status = inflate(&stream, Z_SYNC_FLUSH);
        produced = given - stream.avail_out;
        if (status == Z_STREAM_END) return Status::End;
        // No dictionary is ever supplied here, so a request for one is reported as bad data.
        if (status == Z_NEED_DICT) return fail(Z_DATA_ERROR);
        // No progress although input is there: the data cannot be inflated.
        if (status == Z_BUF_ERROR && stream.avail_in > 0) return fail(Z_DATA_ERROR);
        // A Z_BUF_ERROR that gets this far had no input left, and ends below as a request for
        // more.
        if (status != Z_OK && status != Z_BUF_ERROR) return fail(status);
        // A full buffer may mean that zlib still holds output, so the caller has to come back even
        // if all input is taken.
        if (stream.avail_out == 0) return Status::Progress;
        return pending.refill(stream) ? Status::Progress : Status::NeedInput;
    }

    // If 100 bytes were given and the stream ended after 60, this is 40.
    std::size_t unusedInput() const noexcept override { return stream.avail_in + pending.left(); }

    int failure() const noexcept override { return lastFailure; }

private:
    Status fail(int result) noexcept
    {
        lastFailure = result;
        return Status::Error;
    }

    z_stream stream{};
    bool initialised = false;
    CZlibInput pending;
    int lastFailure = Z_OK;
};

} // namespace

CCodecRow inflateZlibRow()
{
    CCodecRow row;
    row.method = Z_DEFLATED;
    row.name = "deflate";
    row.engine = "zlib";
    row.makeDecoder = [] { return std::unique_ptr<CCodec>(new CInflateZlib); };
    return row;
}

} // namespace tessim::detail::codec
