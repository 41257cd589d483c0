#pragma once

// SHA-256 digests of byte blobs for the message log. When the blobs are large, helper
// threads take them from the moment the object is made, so that the caller can go on
// with other work meanwhile (a share request carries megabytes of images; one core takes
// about 12 ms for 20 MB); small ones are taken on the caller's thread when first asked.
// A blob given twice (the same bytes at the same place) is digested once.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace appsupport {

class BlobDigests {
public:
    explicit BlobDigests(const std::vector<std::span<const std::uint8_t>>& blobs);
    ~BlobDigests();
    BlobDigests(const BlobDigests&) = delete;
    BlobDigests& operator=(const BlobDigests&) = delete;

    // The lower-case hex digest of `blob` (waiting for the helpers); nullopt when it is
    // none of the blobs given.
    std::optional<std::string> digestOf(std::span<const std::uint8_t> blob);

private:
    using Place = std::pair<const std::uint8_t*, std::size_t>;

    void finish();

    std::vector<std::span<const std::uint8_t>> m_blobs;
    std::vector<std::string> m_digests;
    std::map<Place, std::size_t> m_index;
    std::vector<std::thread> m_helpers;
    bool m_finished = false;
};

} // namespace appsupport
