#include "platform/device/DeviceRoot.h"
#include "platform/foundation/internal/PlistIO.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/uikit/internal/PasteboardItemsOrError.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using uikit::PasteboardItem;
using uikit::UIImage;
using uikit::UIPasteboard;

namespace {

// Gives each test image a size of its own, since the size is what the tests later tell images
// apart by. Every channel byte is 200; a 3 by 2 image takes 3 * 2 * 4 = 24 of them. The encoder's
// result is dereferenced unchecked, so it has to succeed for the sizes passed.
Bytes png(std::uint32_t width, std::uint32_t height)
{
    return *uikit::UIImagePNGRepresentation(UIImage::imageWithRGBA(
        { width, height }, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 200)));
}

// Copies the characters without a terminating zero, so "archive A" becomes 9 bytes.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A file that cannot be opened gives empty bytes and no error, because the iterator is at its end
// from the start. A caller that needs the file to exist has to check for emptiness itself.
Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

class Pasteboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root) << m_root.error();
        device::DeviceRoot::setCurrent(m_root.path());
    }

    // Resolved again at each call, because the path depends on the root that SetUp makes current.
    std::filesystem::path file() const { return device::DeviceRoot::resolve(device::paths::pasteboard); }

    foundation::Ref<UIPasteboard> m_pasteboard = UIPasteboard::generalPasteboard();
    vellora::TemporaryFolder m_root { "vellora-pasteboard" };
};

// Five items of the kinds the phone's copies make.
std::vector<PasteboardItem> mixedItems()
{
    // Positions matter to the callers. Items 0 and 2 hold real images and archives, item 1 holds
    // the one well-formed address, item 3 has a string where an archive is expected, and item 4
    // has an address and an image that are both malformed.
    return {
        { { uikit::kUTTypeUTF8PlainText, PlistValue(u"first") }, { uikit::kUTTypePNG, png(3, 2) },
            { uikit::kWebArchivePboardType, bytesOf("archive A") } },
        { { uikit::kUTTypeURL, PlistValue(u"https://example.com/a?b=c") },
            { uikit::kUTTypeUTF8PlainText, PlistValue(u"second") } },
        { { uikit::kUTTypePNG, png(5, 4) }, { uikit::kWebArchivePboardType, bytesOf("archive B") } },
        { { uikit::kUTTypeText, PlistValue(u"third") },
            { uikit::kWebArchivePboardType, PlistValue(u"not data") } },
        { { uikit::kUTTypeURL, PlistValue(u"not a url") }, { uikit::kUTTypePNG, bytesOf("not a png") } },
    };
}

} // namespace

TEST_F(Pasteboard, AFreshPasteboardIsEmpty)
{
    EXPECT_TRUE(m_pasteboard->items().empty());
    EXPECT_FALSE(m_pasteboard->image());
    EXPECT_TRUE(m_pasteboard->images().empty());
    EXPECT_FALSE(m_pasteboard->URL());
    EXPECT_TRUE(m_pasteboard->URLs().empty());
    EXPECT_TRUE(m_pasteboard->strings().empty());
    EXPECT_TRUE(m_pasteboard->pasteboardTypes().empty());
    // A non-empty pasteboard has item 0 in every set; here there is no item 0 to include.
    EXPECT_TRUE(m_pasteboard->itemSetWithPasteboardTypes({ uikit::kUTTypePNG }).empty());
    // Index 0 is already out of range on an empty pasteboard and must give no data.
    EXPECT_TRUE(m_pasteboard->dataForPasteboardType(uikit::kUTTypePNG, { 0 }).empty());
}

// Writes a list, writes back what was read, and compares the file's bytes. Equal items alone would
// not show that the encoding is stable.
TEST_F(Pasteboard, ItemsRoundTripByteForByte)
{
    auto items = mixedItems();
    // Numbers, booleans and a nested array take the round trip beyond the strings and blobs of the
    // shared list.
    items.push_back({ { u"com.example.number", PlistValue(42) }, { u"com.example.flag", PlistValue(true) },
        { u"com.example.list", PlistValue(PlistValue::Array { PlistValue(u"x"), PlistValue(1.5) }) } });
    // An item without any types must still count as an item, which makes seven in all.
    items.push_back({});
    m_pasteboard->setItems(items);
    EXPECT_EQ(m_pasteboard->items(), items);
    // Taken before the second write, as the reference for it.
    Bytes before = readFile(file());
    ASSERT_FALSE(before.empty());
    m_pasteboard->setItems(m_pasteboard->items());
    EXPECT_EQ(readFile(file()), before);

    m_pasteboard->setItems({});
    EXPECT_TRUE(m_pasteboard->items().empty());
    Bytes empty = readFile(file());
    m_pasteboard->setItems(m_pasteboard->items());
    EXPECT_EQ(readFile(file()), empty);
}

TEST_F(Pasteboard, AnswersImagesAddressesAndStringsInItemOrder)
{
    m_pasteboard->setItems(mixedItems());
    // Item 0 carries the 3 by 2 image, so that size shows which item answered.
    auto image = m_pasteboard->image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (UIImage::Size { 3, 2 }));
    auto images = m_pasteboard->images();
    // Three items have the PNG type, but item 4's bytes do not decode, so two images remain.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0]->size(), (UIImage::Size { 3, 2 }));
    EXPECT_EQ(images[1]->size(), (UIImage::Size { 5, 4 }));

    EXPECT_FALSE(m_pasteboard->URL()) << "the first item holds no address";
    auto urls = m_pasteboard->URLs();
    // Item 4's "not a url" is dropped, leaving the address of item 1.
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0]->absoluteString().UTF8String(), "https://example.com/a?b=c");

    // Both text types count as strings. Item 1 contributes "second" and not its address, and item
    // 4 has no text at all.
    std::vector<NSString> strings { u"first", u"second", u"third" };
    EXPECT_EQ(m_pasteboard->strings(), strings);

    std::vector<NSString> types { uikit::kWebArchivePboardType, uikit::kUTTypePNG,
        uikit::kUTTypeUTF8PlainText };
    // Both sides are sorted because the order of types within an item is not part of what is
    // checked.
    std::sort(types.begin(), types.end());
    auto firstTypes = m_pasteboard->pasteboardTypes();
    std::sort(firstTypes.begin(), firstTypes.end());
    EXPECT_EQ(firstTypes, types);
}

TEST_F(Pasteboard, TheFirstItemsAddressIsItsURL)
{
    m_pasteboard->setItems({ { { uikit::kUTTypeURL, PlistValue(u"https://example.com/") } } });
    ASSERT_TRUE(m_pasteboard->URL());
    EXPECT_EQ(m_pasteboard->URL()->absoluteString().UTF8String(), "https://example.com/");
    // An address alone does not make an item answer as an image.
    EXPECT_FALSE(m_pasteboard->image());
}

TEST_F(Pasteboard, ItemSetsSelectTheItemsOfTheTypesAndDataComesFromThem)
{
    m_pasteboard->setItems(mixedItems());
    struct Case {
        const char* name;
        std::vector<NSString> types;
        std::set<std::size_t> expected;
    };
    // One matching type is enough to select an item, and the match is on the type, not the value:
    // item 3 is among the web archives although it holds a string there. In the first row item 1
    // matches by its text and item 4 by its PNG type.
    const Case cases[] = {
        { "the first item's types", m_pasteboard->pasteboardTypes(), { 0, 1, 2, 3, 4 } },
        { "web archives", { uikit::kWebArchivePboardType }, { 0, 2, 3 } },
        { "addresses: the first item always among them", { uikit::kUTTypeURL }, { 0, 1, 4 } },
        { "a type no item has", { u"com.example.none" }, { 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_pasteboard->itemSetWithPasteboardTypes(c.types), c.expected);
    }
    // The set is { 0, 2, 3 }, yet two blobs come back, in item order.
    auto archives = m_pasteboard->dataForPasteboardType(uikit::kWebArchivePboardType,
        m_pasteboard->itemSetWithPasteboardTypes({ uikit::kWebArchivePboardType }));
    // Item 3 holds a string under the type: only data values are blobs.
    EXPECT_EQ(
        archives, (std::vector<foundation::SharedBytes> { bytesOf("archive A"), bytesOf("archive B") }));
    EXPECT_TRUE(m_pasteboard->dataForPasteboardType(u"com.example.none", { 0, 1, 2 }).empty());
    // Index 7 lies beyond the five items and is passed over without an error.
    EXPECT_TRUE(m_pasteboard->dataForPasteboardType(uikit::kWebArchivePboardType, { 7 }).empty());
}

TEST_F(Pasteboard, AnUnreadableFileIsAnEmptyPasteboard)
{
    // The stream below does not create folders, and no pasteboard write has made them yet.
    std::filesystem::create_directories(file().parent_path());
    // The text starts with the signature of a binary property list, so a look at the header alone
    // would accept it. The temporary stream closes at the end of the statement, which puts the
    // bytes in the file before the read.
    std::ofstream(file(), std::ios::binary) << "bplist00 this is no plist";
    EXPECT_TRUE(m_pasteboard->items().empty());
    // A file that cannot be read must not block the next write.
    m_pasteboard->setItems(mixedItems());
    EXPECT_EQ(m_pasteboard->items().size(), 5u);
}

TEST_F(Pasteboard, TwoProcessesShareOnePasteboard)
{
    std::vector<PasteboardItem> fromChild {
        { { uikit::kUTTypeUTF8PlainText, PlistValue(u"from the other app") } }
    };
    auto child = vellora::ChildProcess::fork([&] {
        UIPasteboard::generalPasteboard()->setItems(fromChild);
        return 0;
    });
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(WIFEXITED(child->wait()));
    EXPECT_EQ(m_pasteboard->items(), fromChild);
}

TEST_F(Pasteboard, ConcurrentWritersNeverLeaveATornPasteboard)
{
    std::vector<PasteboardItem> mine { { { uikit::kUTTypePNG, png(40, 40) } },
        { { uikit::kUTTypeText, PlistValue(u"a") } } };
    std::vector<PasteboardItem> theirs { { { uikit::kUTTypeUTF8PlainText, PlistValue(u"b") } } };
    m_pasteboard->setItems(mine);
    auto child = vellora::ChildProcess::fork([&] {
        for (int i = 0; i < 40; ++i)
            UIPasteboard::generalPasteboard()->setItems(theirs);
        return 0;
    });
    ASSERT_TRUE(child) << child.error().message;
    for (int i = 0; i < 40; ++i) {
        m_pasteboard->setItems(mine);
        auto seen = m_pasteboard->items();
        EXPECT_TRUE(seen == mine || seen == theirs) << "a read saw " << seen.size() << " items";
    }
    int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status));
    auto last = m_pasteboard->items();
    EXPECT_TRUE(last == mine || last == theirs);
}

TEST_F(Pasteboard, ReadItemsNamesAPathThatIsNoFileWhereItemsSeeNothing)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* reason; // "" when the items are readable
        std::size_t items;
    };
    const Case cases[] = {
        { "no file", [](const auto&) {}, "", 0 },
        { "a file of items", [this](const auto&) { ASSERT_TRUE(m_pasteboard->writeItems(mixedItems())); }, "",
            mixedItems().size() },
        { "bytes that are no item list", [](const auto& path) { std::ofstream(path) << "garbage"; }, "", 0 },
        { "a folder", [](const auto& path) { std::filesystem::create_directories(path / "inside"); },
            "is a folder, not a file", 0 },
        { "a FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
            "is not a regular file", 0 },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::filesystem::create_directories(file().parent_path());
        testCase.make(file());
        EXPECT_EQ(m_pasteboard->items().size(), testCase.items);
        auto read = uikit::readItemsOrError(*m_pasteboard);
        if (*testCase.reason) {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().message.find(testCase.reason), std::string::npos) << read.error().message;
            EXPECT_NE(read.error().message.find(file().string()), std::string::npos) << read.error().message;
        } else {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(read->size(), testCase.items);
        }
        std::filesystem::remove_all(file());
    }
}

TEST_F(Pasteboard, ReadersShareOneReadingOfTheFileUntilAnotherProcessChangesIt)
{
    // Writes from another process, so the parent cannot answer from items it wrote itself. The
    // result is false when the fork fails, the wait fails or the child is killed.
    auto writeInChild = [](const std::vector<PasteboardItem>& items) {
        pid_t child = ::fork();
        if (child == 0) {
            UIPasteboard::generalPasteboard()->setItems(items);
            ::_exit(0);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status);
    };
    // Two item lists of the same size in the file: only the change of the file tells them apart.
    const std::vector<PasteboardItem> first { { { uikit::kUTTypeUTF8PlainText, PlistValue(u"first") },
        { uikit::kWebArchivePboardType, bytesOf("archive A") } } };
    // "first" and "other" have five letters each, and the archives nine bytes each, which keeps
    // the file size equal.
    const std::vector<PasteboardItem> second { { { uikit::kUTTypeUTF8PlainText, PlistValue(u"other") },
        { uikit::kWebArchivePboardType, bytesOf("archive B") } } };
    ASSERT_TRUE(writeInChild(first));
    const auto firstSize = std::filesystem::file_size(file());
    auto blobs = m_pasteboard->dataForPasteboardType(uikit::kWebArchivePboardType, { 0 });
    auto again = m_pasteboard->dataForPasteboardType(uikit::kWebArchivePboardType, { 0 });
    ASSERT_EQ(blobs.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(blobs.front(), foundation::SharedBytes(bytesOf("archive A")));
    // Equal addresses mean that both readers hold the same storage; equal contents would not show
    // that.
    EXPECT_EQ(again.front().data(), blobs.front().data()) << "the second reader decoded the file again";
    EXPECT_EQ(m_pasteboard->strings(), std::vector<NSString> { u"first" });

    ASSERT_TRUE(writeInChild(second));
    // Guards the premise of the test: if the sizes differed, a check of the size alone would
    // notice the change.
    ASSERT_EQ(std::filesystem::file_size(file()), firstSize);
    EXPECT_EQ(m_pasteboard->items(), second);
    EXPECT_EQ(m_pasteboard->strings(), std::vector<NSString> { u"other" });
}

TEST_F(Pasteboard, AWriteKeepsItsItemsForTheReadsThatFollow)
{
    // Kept in a variable so that its storage address can be compared with what the reads give
    // back.
    const foundation::SharedBytes archive(bytesOf("a large archive"));
    m_pasteboard->setItems({ { { uikit::kWebArchivePboardType, PlistValue(archive) },
        { uikit::kUTTypeUTF8PlainText, PlistValue(u"text") } } });
    auto blobs = m_pasteboard->dataForPasteboardType(uikit::kWebArchivePboardType, { 0 });
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs.front().data(), archive.data()) << "the blob was copied or read back";
    EXPECT_EQ(m_pasteboard->strings(), std::vector<NSString> { u"text" });

    // What the file holds is what was written: another process reads the same items.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Reads the file directly, because the forked child also inherits whatever the parent's
        // pasteboard keeps in memory.
        auto seen = foundation::readPlistFile(file());
        bool same = seen && seen->array() && seen->array()->size() == 1
            && *(*seen->array())[0].dataForKey(uikit::kWebArchivePboardType) == archive;
        ::_exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child cannot report through the parent's test state, so its exit code carries the
    // result: 0 for equal, 1 for anything else.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Values that may come back from the file in another form are read back from it.
    m_pasteboard->setItems({ { { u"com.example.count", PlistValue(std::int64_t(7)) } } });
    EXPECT_EQ(m_pasteboard->items(),
        (std::vector<PasteboardItem> { { { u"com.example.count", PlistValue(std::int64_t(7)) } } }));
}
