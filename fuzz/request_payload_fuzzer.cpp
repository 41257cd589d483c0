// The messaging center's reader of a message's user info (MessagePayload::decode) over
// arbitrary bytes, with the limits the center reads every message under: no socket, no
// run loop, only the reader, so that each of its checks sees every mutation.
//
// Besides not crashing: the blobs found without decoding never add up to more than the
// bytes, and a value that reads writes out as bytes that read back as the same value
// (compared as the writer's bytes, so a NaN counts as equal to itself).

#include "fuzz/Check.h"
#include "fuzz/Unfolding.h"
#include "platform/appsupport/internal/MessagePayload.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using appsupport::MessagePayload;
using foundation::Bytes;
using vellora::fuzz::check;

Bytes written(const foundation::PlistValue& value)
{
    MessagePayload payload(value);
    Bytes bytes;
    bytes.reserve(payload.size());
    for (auto piece : payload.pieces())
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    check(bytes.size() == payload.size(), "the pieces do not add up to the stated size");
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> bytes(data, size);
    if (vellora::fuzz::unfoldsAtLength(bytes))
        return -1;
    auto value = MessagePayload::decode(bytes);
    if (!value)
        return 0;
    Bytes first = written(*value);
    auto again = MessagePayload::decode(first);
    check(bool(again), "a value that was read does not read back once written");
    check(written(*again) == first, "a value that was read reads back as another value");
    return 0;
}
