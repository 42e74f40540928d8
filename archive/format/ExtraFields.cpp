#include "ExtraFields_p.h"

#include "Bytes_p.h"
#include "Records_p.h"

namespace tessim::detail::format {

namespace {

/// The body of one Zip64 field; values as CZip64Values describes them.
void readZip64Body(const CExtraField& field, bool uncompressedDeferred, bool compressedDeferred,
                   CZip64Values& values)
{
    CByteReader body(field.body, field.length);
    const auto take = [&](std::optional<std::uint64_t>& value) {
        const std::uint64_t read = body.u64();
        if (!body.ok() || read >> 63 != 0) {
            values.unusable = true;
            return;
        }
        value = read;
    };
    if (uncompressedDeferred) take(values.uncompressed);
    if (compressedDeferred && !values.unusable) take(values.compressed);
    if (!values.unusable && body.left() >= 8) take(values.localHeaderOffset);
}

} // namespace

void forEachExtraField(const unsigned char* block, std::size_t size,
                       const std::function<bool(const CExtraField&)>& visit)
{
    CByteReader reader(block, size);
    while (reader.left() >= 4) {
        CExtraField field;
        field.id = reader.u16();
        field.length = reader.u16();
        field.body = reader.bytes(field.length);
        if (field.body == nullptr) return;
        if (!visit(field)) return;
    }
}

CZip64Values readZip64Extra(const unsigned char* block, std::size_t size,
                            bool uncompressedDeferred, bool compressedDeferred)
{
    CZip64Values values;
    bool seen = false;
    forEachExtraField(block, size, [&](const CExtraField& field) {
        if (field.id != extraZip64) return true;
        if (seen) {
            values.unusable = true;
            return false;
        }
        seen = true;
        values.present = true;
        readZip64Body(field, uncompressedDeferred, compressedDeferred, values);
        return true;
    });
    return values;
}

CAesExtra readAesExtra(const unsigned char* block, std::size_t size)
{
    CAesExtra values;
    forEachExtraField(block, size, [&](const CExtraField& field) {
        if (field.id != extraAes) return true;
        if (values.present) {
            values.unusable = true;
            return false;
        }
        values.present = true;
        CByteReader body(field.body, field.length);
        values.vendorVersion = body.u16();
        const std::uint16_t vendor = body.u16();
        values.strength = body.u8();
        values.method = body.u16();
        if (field.length != 7 || !body.ok() || vendor != aesVendorId) values.unusable = true;
        return true;
    });
    return values;
}

} // namespace tessim::detail::format
