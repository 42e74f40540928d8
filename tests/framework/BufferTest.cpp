/*
 * Pins down the capacity rules of a growable buffer template, then a read-only slice and two raw
 * memory helpers. The buffer tests mostly fill a buffer with a predictable byte pattern, change
 * its length or capacity, and compare what survived, so they check the contents together with the
 * numbers. They also cover the switch from borrowed to owned memory and the state left behind by a
 * refused length.
 */
#include <framework/Buffer.h>
#include <framework/Memory.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using vesk::CInvalidArgError;
using vesk::TBuffer;

// Writes through the raw pointer, so the buffer must already hold at least count elements. The sum
// is cut to one byte: with seed 9, element 36 is 9 + 252 = 261, stored as 5.
void fill(TBuffer<unsigned char>& buffer, std::int32_t count, unsigned char seed)
{
    for (std::int32_t i = 0; i < count; ++i)
        buffer.getData()[i] = static_cast<unsigned char>(seed + i * 7);
}

void expectFilled(const TBuffer<unsigned char>& buffer, std::int32_t count, unsigned char seed)
{
    for (std::int32_t i = 0; i < count; ++i) {
        // A fatal assertion returns from this helper only, so the calling test carries on after a
        // mismatch.
        ASSERT_EQ(static_cast<unsigned char>(seed + i * 7), buffer.getData()[i]) << "at " << i;
    }
}

TEST(BufferTest, DefaultIsEmptyAndOwning)
{
    TBuffer<unsigned char> buffer;
    EXPECT_EQ(0, buffer.getCapacity());
    EXPECT_EQ(0, buffer.getLength());
    EXPECT_EQ(0, buffer.getAllocatedBytes());
    EXPECT_EQ(1, buffer.getAlignment());
    EXPECT_TRUE(buffer.isOwning());
    EXPECT_EQ(0.0, buffer.getGrowthFactor());
    EXPECT_EQ(nullptr, buffer.getData());
}

TEST(BufferTest, GrowsByTheFactorOrToTheLengthWhicheverIsLarger)
{
    // Comparisons with NaN are false, so a careless maximum of length and scaled capacity could
    // pick the wrong side; the expected result is simply the requested length.
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::int32_t first;  ///< length set first, from empty
        double factor;
        std::int32_t second; ///< length set next
        std::int32_t capacity; ///< capacity after the second
    } cases[] = {
        {10, 0.0, 11, 11},  // no growth factor: exactly what is asked
        {10, 0.0, 5, 10},   // shrinking the length keeps the capacity
        {10, 2.0, 10, 10},  // fits: no reallocation
        {10, 2.0, 11, 20},
        {10, 2.0, 25, 25},  // more than the factor gives
        {10, 1.5, 11, 15},
        {10, 1.25, 11, 12}, // 12.5 truncated
        {10, 0.5, 11, 11},  // a factor below 1 never shrinks below the length
        {3, 1.9, 4, 5},     // 5.7 truncated
        {10, -3.0, 11, 11},
        {10, notANumber, 11, 11},
        {0, 2.0, 7, 7},     // nothing to multiply
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " -> " + std::to_string(c.second) + " by "
                     + std::to_string(c.factor));
        TBuffer<unsigned char> buffer;
        // The factor is still 0 here, so the first allocation is exact and gives each row a known
        // starting capacity.
        buffer.setLength(c.first);
        EXPECT_EQ(c.first, buffer.getCapacity());
        fill(buffer, c.first, 3);
        buffer.setGrowthFactor(c.factor);
        buffer.setLength(c.second);
        EXPECT_EQ(c.capacity, buffer.getCapacity());
        EXPECT_EQ(c.capacity, buffer.getAllocatedBytes());
        EXPECT_EQ(c.second, buffer.getLength());
        // Only elements that were inside both lengths have defined contents: 10 to 5 compares five
        // bytes, 0 to 7 compares none.
        expectFilled(buffer, std::min(c.first, c.second), 3);
    }
}

TEST(BufferTest, RepeatedGrowthKeepsContentAndCountsBytesOfWiderElements)
{
    TBuffer<std::uint32_t> buffer;
    buffer.setGrowthFactor(2.0);
    for (std::int32_t i = 0; i < 100; ++i) {
        // The length rises by one each time, but storage moves only when the capacity is used up,
        // for example at length 65, where 64 doubles to 128.
        buffer.setLength(i + 1);
        buffer.getData()[i] = static_cast<std::uint32_t>(i * 2654435761u);
    }
    EXPECT_EQ(128, buffer.getCapacity()); // 1, 2, 4, ... 128
    EXPECT_EQ(128 * 4, buffer.getAllocatedBytes());
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(buffer.getData()) % alignof(std::uint32_t));
    // The product wraps modulo 2^32, giving widely differing values, so an element lost or shifted
    // in one of the moves shows up.
    for (std::int32_t i = 0; i < 100; ++i)
        ASSERT_EQ(static_cast<std::uint32_t>(i * 2654435761u), buffer.getData()[i]) << i;
}

TEST(BufferTest, SetCapacityKeepsThePrefixAndClipsTheLength)
{
    TBuffer<unsigned char> buffer;
    buffer.setLength(64);
    fill(buffer, 64, 9);
    buffer.setCapacity(16);
    EXPECT_EQ(16, buffer.getCapacity());
    EXPECT_EQ(16, buffer.getLength());
    expectFilled(buffer, 16, 9);
    // Raising the capacity must not bring back the clipped length: it stays 16 although 100
    // elements now fit.
    buffer.setCapacity(100);
    EXPECT_EQ(100, buffer.getCapacity());
    EXPECT_EQ(16, buffer.getLength());
    expectFilled(buffer, 16, 9);
    buffer.setCapacity(0);
    EXPECT_EQ(0, buffer.getLength());
    EXPECT_EQ(0, buffer.getAllocatedBytes());
}

TEST(BufferTest, ExternalMemoryIsNeverFreedAndGrowthMovesTheContent)
{
    unsigned char external[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        TBuffer<unsigned char> buffer(external, 8);
        EXPECT_FALSE(buffer.isOwning());
        buffer.setLength(8);
        EXPECT_EQ(external, buffer.getData());
        // One element more than the external array holds forces an allocation. With no growth
        // factor set, the new capacity is exactly 9, and the buffer owns it from here on.
        buffer.setLength(9);
        EXPECT_TRUE(buffer.isOwning());
        EXPECT_NE(external, buffer.getData());
        EXPECT_EQ(9, buffer.getCapacity());
        for (int i = 0; i < 8; ++i) EXPECT_EQ(i + 1, buffer.getData()[i]);
        // Changes the buffer's own copy; the check after the scope proves that the external array
        // did not see it.
        buffer.getData()[0] = 99;
    }
    EXPECT_EQ(1, external[0]); // the caller's memory is left alone (and not freed: ASan)
}

TEST(BufferTest, RefusesNegativeAndOversizedLengths)
{
    // The limit is on bytes, not elements. The last row is 536870911 + 1 = 536870912 elements of 4
    // bytes, or 2147483648 bytes, one more than a signed 32-bit integer can hold.
    const struct {
        std::int32_t length;
        const char* where;
        const char* message;
    } cases[] = {
        {-1, "TBuffer::setLength", "negative length"},
        {std::numeric_limits<std::int32_t>::max(), "TBuffer", "capacity exceeds 2 GiB"},
        {std::numeric_limits<std::int32_t>::max() / 4 + 1, "TBuffer", "capacity exceeds 2 GiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        TBuffer<std::uint32_t> buffer;
        buffer.setLength(3);
        buffer.getData()[2] = 77;
        try {
            buffer.setLength(c.length);
            ADD_FAILURE() << "accepted";
        } catch (const CInvalidArgError& e) {
            EXPECT_EQ(c.where, e.getWhere().toUTF8());
            EXPECT_EQ(c.message, e.getMessage().toUTF8());
        }
        // A refused length must leave the buffer as it was, with its old length and contents.
        EXPECT_EQ(3, buffer.getLength());
        EXPECT_EQ(77u, buffer.getData()[2]);
    }
    TBuffer<unsigned char> bytes;
    EXPECT_THROW(bytes.setCapacity(-5), CInvalidArgError);
}

TEST(BufferSliceTest, ViewsElementsAndCountsBytes)
{
    const std::uint16_t values[] = {1, 2, 3};
    const vesk::TConstBufferSlice<std::uint16_t> slice(values, 3);
    EXPECT_EQ(values, slice.getData());
    EXPECT_EQ(3, slice.getCount());
    // The count is in elements and the byte count scales it: 3 elements of 2 bytes give 6.
    EXPECT_EQ(6, slice.getByteCount());
    const vesk::TConstBufferSlice<unsigned char> empty;
    EXPECT_EQ(nullptr, empty.getData());
    EXPECT_EQ(0, empty.getByteCount());
}

TEST(MemoryTest, CopiesAndFillsIncludingNothingFromNowhere)
{
    unsigned char destination[6] = {0, 0, 0, 0, 0, 0};
    const unsigned char source[4] = {9, 8, 7, 6};
    vesk::copyMemory(destination + 1, source, 4);
    // Overlaps the copy by one byte on purpose: the 6 copied to index 4 is overwritten by 0xAB,
    // while index 0 keeps its 0 because both calls start after it.
    vesk::initMemory(destination + 4, 0xAB, 2);
    const unsigned char expected[6] = {0, 9, 8, 7, 0xAB, 0xAB};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], destination[i]) << i;
    // Zero counts with null pointers are no-ops (memcpy itself would be undefined: UBSan).
    vesk::copyMemory(nullptr, nullptr, 0);
    vesk::initMemory(nullptr, 0, 0);
}

} // namespace
