#pragma once

// SHA-256 digests of byte blobs for the message log, taken on helper threads from the
// moment the object is made, so that the caller can go on with other work meanwhile.
// A share request carries megabytes of images; one core takes about 15 ms for 20 MB.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace appsupport {

class BlobDigests {
public:
    explicit BlobDigests(std::vector<std::span<const std::uint8_t>> blobs);
    ~BlobDigests();
    BlobDigests(const BlobDigests&) = delete;
    BlobDigests& operator=(const BlobDigests&) = delete;

    // The lower-case hex digest of the given blob that starts at `start` (waiting for the
    // helpers); nullopt when no non-empty blob given starts there.
    std::optional<std::string> digestOf(const std::uint8_t* start);

private:
    void finish();

    std::vector<std::span<const std::uint8_t>> m_blobs;
    std::vector<std::string> m_digests;
    std::unordered_map<const std::uint8_t*, std::size_t> m_index;
    std::vector<std::thread> m_helpers;
    bool m_finished = false;
};

} // namespace appsupport
