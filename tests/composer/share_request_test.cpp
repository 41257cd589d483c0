// The request reader hands the branches the request's blobs as they came: the same bytes,
// shared, never copied, and kept alive for as long as a branch holds them.

#include "shared/Names.h"
#include "tests/composer/ComposerHarness.h"

namespace composer_test {
namespace {

using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using foundation::SharedBytes;
using vellora::composer::ShareRequest;

class ShareRequestTest : public ServiceTest { };

TEST_F(ShareRequestTest, TheBlobsAreTheReceivedBytesSharedNotCopies)
{
    // One received buffer, as the messaging center hands it over: every blob a piece of it.
    auto received = std::make_shared<const Bytes>(Bytes(3 << 20, 0x5A));
    auto piece = [&](std::size_t at, std::size_t size) {
        return PlistValue(SharedBytes(received, { received->data() + at, size }));
    };
    auto request = std::make_unique<PlistValue>();
    request->setObjectForKey(vellora::key::service, PlistValue(u"Notes"));
    request->setObjectForKey(
        vellora::key::images, PlistValue(PlistValue::Array { piece(0, 1 << 20), piece(1 << 20, 10) }));
    request->setObjectForKey(vellora::key::webImages, PlistValue(PlistValue::Array { piece(2 << 20, 1 << 20) }));

    ShareRequest read = composer().readShareRequest(*request);
    struct Case {
        const char* key;
        const std::optional<std::vector<SharedBytes>>& blobs;
        std::vector<std::pair<std::size_t, std::size_t>> places;
    };
    const std::vector<Case> cases = {
        { "images", read.images, { { 0, 1 << 20 }, { 1 << 20, 10 } } },
        { "webImages", read.webImages, { { 2 << 20, 1 << 20 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(c.blobs);
        ASSERT_EQ(c.blobs->size(), c.places.size());
        for (std::size_t i = 0; i < c.places.size(); ++i) {
            EXPECT_EQ((*c.blobs)[i].data(), received->data() + c.places[i].first);
            EXPECT_EQ((*c.blobs)[i].size(), c.places[i].second);
        }
    }

    // The request the reader read from may go; the received bytes stay while it holds them.
    std::weak_ptr<const Bytes> watch = received;
    received.reset();
    request.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ((*read.images)[0][12345], 0x5A);
    read = ShareRequest {};
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace composer_test
