// A binary plist whose arrays each hold the next one twice is a few hundred bytes that
// expand into 2^depth leaves. The readers must refuse it before building any of it: the
// memory taken while reading is counted here by replacing the global allocator.

#include "platform/foundation/internal/PlistIO.h"
#include "tests/support/SharedArraysPlist.h"
#include "tools/common/TemporaryFolder.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <malloc.h>
#include <new>
#include <optional>
#include <unistd.h>

namespace {

// Bytes now held through operator new, and the highest such sum since the last reset. Both are
// constant-initialized, so they are ready for allocations made while other static objects are
// constructed.
std::atomic<std::size_t> s_allocated { 0 };
std::atomic<std::size_t> s_peak { 0 };

void* allocate(std::size_t size)
{
    // operator new must not return null for a size of zero, while malloc(0) may.
    void* block = std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    // The block's usable size can exceed the size asked for. release subtracts the same measure,
    // so the sum returns to where it was.
    std::size_t now = s_allocated += malloc_usable_size(block);
    std::size_t peak = s_peak.load();
    // A failed exchange reloads peak, so the loop ends once this thread's value is stored or
    // another thread has stored one at least as high. The peak cannot be lowered by a race.
    while (now > peak && !s_peak.compare_exchange_weak(peak, now)) { }
    return block;
}

void release(void* block)
{
    // Deleting a null pointer is allowed, so it has to pass through uncounted.
    if (!block)
        return;
    // The size must be read before the block is freed.
    s_allocated -= malloc_usable_size(block);
    std::free(block);
}

} // namespace

// The plain, array and sized forms all go through the same pair of functions, so a block counted
// on the way in is counted out. Memory a library takes by calling malloc directly is not seen.
void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void* block) noexcept
{
    release(block);
}
void operator delete[](void* block) noexcept
{
    release(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    release(block);
}

using namespace foundation;
using device::Error;
using device::ErrorOr;

namespace {

// The most memory held at once while `work` runs, beyond what was held before it.
template <class Work> std::size_t peakGrowth(Work&& work)
{
    // The peak restarts from what is held now, so the difference cannot go below zero. Calls must
    // not be nested, as an inner one would reset the outer one's peak.
    std::size_t before = s_allocated.load();
    s_peak = before;
    work();
    return s_peak.load() - before;
}

// 16777216 bytes, which equals the 2^24 leaves of the smaller depth tried below: even one byte per
// leaf would break the limit.
constexpr std::size_t kMaxGrowth = std::size_t(16) << 20;

TEST(PlistBoundsTest, SharedObjectsExpandingPastTheLimitAreRefusedWithLittleMemory)
{
    vellora::TemporaryFolder folder("plist-bounds");
    for (std::size_t depth : { 24, 40 }) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        // Built before the measuring starts, so the input's own memory is not part of the growth.
        Bytes bytes = vellora::test::sharedArraysPlist(depth);
        auto path = folder / "com.booleanmagic.ActionMenu.plist";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

        std::optional<ErrorOr<PlistValue>> fromBytes;
        std::optional<ErrorOr<PlistValue>> fromFile;
        std::size_t growth = peakGrowth([&] {
            fromBytes = plistFromBytes(bytes);
            fromFile = readPlistFile(path);
        });
        ASSERT_FALSE(fromBytes->ok());
        ASSERT_FALSE(fromFile->ok());
        EXPECT_NE(fromBytes->error().message.find("too many objects"), std::string::npos)
            << fromBytes->error().message;
        EXPECT_NE(fromFile->error().message.find("too many objects"), std::string::npos)
            << fromFile->error().message;
        EXPECT_LT(growth, kMaxGrowth);
        RecordProperty("growthAtDepth" + std::to_string(depth), int(growth));
    }
}

TEST(PlistBoundsTest, SharedObjectsWithinTheLimitAreReadWhole)
{
    // 2^10 leaves: the expanded tree is well inside the limits, and read as a tree.
    auto value = plistFromBytes(vellora::test::sharedArraysPlist(10));
    ASSERT_TRUE(value.ok()) << value.error().message;
    std::size_t leaves = 0;
    // A list of pending nodes takes the place of recursion. The pointers lead into value, which
    // stays unchanged during the walk.
    std::vector<const PlistValue*> pending { &value.value() };
    while (!pending.empty()) {
        const PlistValue* next = pending.back();
        pending.pop_back();
        if (auto* array = next->array()) {
            ASSERT_EQ(array->size(), 2u);
            for (auto& item : *array)
                pending.push_back(&item);
        } else {
            ASSERT_NE(next->string(), nullptr);
            EXPECT_EQ(*next->string(), NSString(u"hi"));
            ++leaves;
        }
    }
    EXPECT_EQ(leaves, 1024u);
}

TEST(PlistBoundsTest, ObjectAndByteLimitsCountEachSharedObjectEveryTimeItIsReached)
{
    // The tree has 1023 arrays and 1024 strings, 2047 objects in all. At two bytes per unit the
    // strings come to 1024 * 2 * 2 = 4096 bytes.
    Bytes bytes = vellora::test::sharedArraysPlist(10); // 2047 objects once expanded, 1024 strings of 2 units
    struct Case {
        const char* name;
        PlistLimits limits;
        bool read;
    };
    // Both limits are inclusive, so the exact count is read and one less refuses it.
    const Case cases[] = {
        { "objects at the limit", { .maxObjects = 2047 }, true },
        { "one object too many", { .maxObjects = 2046 }, false },
        { "string bytes at the limit", { .maxBytes = 4096 }, true },
        { "string bytes past the limit", { .maxBytes = 4095 }, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plistFromBytes(bytes, c.limits).ok(), c.read);
    }
}

TEST(PlistBoundsTest, XMLWithTooManyElementsIsRefusedBeforeParsing)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array>";
    for (int i = 0; i < 1000; ++i)
        xml += "<true/>";
    // The 1000 elements and the array around them make 1001 objects; the plist element is not
    // counted.
    xml += "</array></plist>";
    Bytes bytes(xml.begin(), xml.end());
    EXPECT_TRUE(plistFromBytes(bytes, { .maxObjects = 1001 }).ok());
    EXPECT_FALSE(plistFromBytes(bytes, { .maxObjects = 1000 }).ok());
}

} // namespace
