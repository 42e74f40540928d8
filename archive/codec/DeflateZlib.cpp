// Method 8, deflate, written through zlib's deflate.

#include "CodecTable_p.h"
#include "ZlibStream_p.h"

namespace tessim::detail::codec {

namespace {

// Holds one z_stream for the codec's lifetime: the first start allocates it, and later starts only
// reset it. Input waits in pending, and process feeds it to zlib piece by piece.
class CDeflateZlib final : public CCodec {
public:
    explicit CDeflateZlib(const CEncoderSettings& settings) noexcept : settings(settings) {}

    ~CDeflateZlib() override
    {
        // A stream whose set-up failed or never ran has nothing to free.
        if (initialised) (void)deflateEnd(&stream);
    }

    int start() noexcept override
    {
        finishing = false;
        // deflateReset keeps zlib's memory and the level, window and strategy from the first
        // start.
        if (initialised) return deflateReset(&stream);
        stream = z_stream{};
        const int result = deflateInit2(&stream, settings.level, Z_DEFLATED, settings.windowBits,
                                        settings.memLevel, settings.strategy);
        if (result != Z_OK) {
            // With initialised still false, the next start tries the whole set-up again.
            stream = z_stream{};
            return result;
        }
        initialised = true;
        return Z_OK;
    }

    void input(const unsigned char* data, std::size_t size) noexcept override
    {
        pending.set(stream, data, size);
    }

    // Only sets the flag that turns the next process call into Z_FINISH. That ends the stream
    // after the piece zlib holds, so all input has to be taken before this call.
    void endInput() noexcept override { finishing = true; }

    Status process(unsigned char* out, std::size_t room, std::size_t& produced) noexcept override
    {
        const uInt given = zlibRoom(room);
        stream.next_out = out;
        stream.avail_out = given;
        pending.refill(stream);
        const int status = deflate(&stream, finishing ? Z_FINISH : Z_NO_FLUSH);
        produced = given - stream.avail_out;
        if (status == Z_STREAM_END) return Status::End;
        // Z_BUF_ERROR only says that this call could do nothing, for example without input, and
        // zlib can go on afterwards.
        if (status != Z_OK && status != Z_BUF_ERROR) {
            lastFailure = status;
            return Status::Error;
        }
        // Not finishing: done once all input is taken and zlib did not fill the room it had.
        if (stream.avail_out == 0 || finishing) return Status::Progress;
        // For 5 GiB of input, the first piece is 4294967295 bytes; once it is taken, this moves in
        // the other 1073741825 and reports Progress.
        return pending.refill(stream) ? Status::Progress : Status::NeedInput;
    }

    std::size_t unusedInput() const noexcept override { return stream.avail_in + pending.left(); }

    int failure() const noexcept override { return lastFailure; }

private:
    CEncoderSettings settings;
    z_stream stream{};
    bool initialised = false;
    bool finishing = false;
    CZlibInput pending;
    int lastFailure = Z_OK;
};

} // namespace

CCodecRow deflateZlibRow()
{
    CCodecRow row;
    row.method = Z_DEFLATED;
    row.name = "deflate";
    row.engine = "zlib";
    row.sameAsMinizip = true; // minizip deflates through the same zlib with the same settings
    row.makeEncoder = [](const CEncoderSettings& settings) {
        return std::unique_ptr<CCodec>(new CDeflateZlib(settings));
    };
    return row;
}

} // namespace tessim::detail::codec
