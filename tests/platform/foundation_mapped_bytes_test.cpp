#include "platform/foundation/Charset.h"
#include "platform/foundation/internal/MappedBytes.h"
#include "platform/foundation/internal/UnnamedFile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>

using namespace foundation;

namespace {

// The resident KiB of the mapping that holds `address`, from /proc/self/smaps.
long residentKiBOfMappingAt(const void* address)
{
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find('-') < line.find(' '))
            inside = at >= start && at < end;
        else if (inside && line.rfind("Rss:", 0) == 0)
            return std::stol(line.substr(4));
    }
    return -1;
}

class MappedBytesTest : public ::testing::Test {
protected:
    // A file of its own holding `bytes`, mapped.
    SharedBytes mapped(const Bytes& bytes)
    {
        m_fd = openUnnamedFile(std::filesystem::temp_directory_path());
        EXPECT_GE(m_fd, 0);
        EXPECT_TRUE(writeAllAt(m_fd, bytes, 0));
        auto mapping = mappedBytes(m_fd, bytes.size());
        EXPECT_TRUE(mapping.has_value());
        ::close(std::exchange(m_fd, -1)); // the mapping outlives the descriptor
        return mapping ? *mapping : SharedBytes();
    }
    ~MappedBytesTest() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd = -1;
};

Bytes randomBytes(std::size_t size)
{
    std::mt19937 random(7);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = std::uint8_t(random());
    return bytes;
}

TEST_F(MappedBytesTest, ReleasedPagesLeaveMemoryAndReadBackAsTheyWere)
{
    const Bytes original = randomBytes(std::size_t(4) << 20);
    SharedBytes bytes = mapped(original);
    ASSERT_EQ(bytes.size(), original.size());
    EXPECT_EQ(bytes.bytes(), original); // every page read
    const long whole = residentKiBOfMappingAt(bytes.data());
    EXPECT_GE(whole, 4000);

    releaseReadPages(bytes, bytes.size() / 2);
    const long half = residentKiBOfMappingAt(bytes.data());
    EXPECT_LE(half, whole / 2 + 4) << "the pages read are gone from memory";
    EXPECT_EQ(bytes.bytes(), original) << "and come back from the file as they were";

    // A piece of the mapping: only its own pages go, not those it shares with what is around it.
    SharedBytes piece(bytes.owner(), std::span(bytes.data() + 100, 8192));
    releaseReadPages(piece, piece.size());
    EXPECT_EQ(bytes.bytes(), original);
}

TEST_F(MappedBytesTest, BytesInMemoryStayAsTheyAre)
{
    const Bytes original = randomBytes(std::size_t(1) << 20);
    SharedBytes bytes(original);
    releaseReadPages(bytes, bytes.size());
    EXPECT_EQ(bytes.bytes(), original);
    EXPECT_FALSE(mappedBytes(-1, 10).has_value());
}

TEST_F(MappedBytesTest, AMappedTextDecodesAsTheSameBytesInMemory)
{
    // Over a mebibyte, so that the decoder lets pages go on the way; characters of every
    // length, and one ill-formed byte for the second text.
    std::string page;
    while (page.size() < (std::size_t(3) << 20))
        page += "<p><a href=\"/w/index.php?title=Entry&amp;oldid=1\">caf\xC3\xA9</a> \xE6\x97\xA5\xF0\x9F\x98\x80</p>\n";
    std::string broken = page;
    broken[broken.size() - 10] = '\xFF';
    for (const std::string& text : { page, broken }) {
        const Bytes original(text.begin(), text.end());
        SharedBytes bytes = mapped(original);
        auto fromMapping = stringWithDataEncoding(bytes, NSUTF8StringEncoding);
        auto fromMemory = stringWithDataEncoding(original, NSUTF8StringEncoding);
        ASSERT_EQ(fromMapping.has_value(), fromMemory.has_value());
        if (fromMemory)
            EXPECT_EQ(fromMapping->units(), fromMemory->units());
        EXPECT_EQ(bytes.bytes(), original);
    }
}

} // namespace
