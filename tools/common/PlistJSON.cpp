/*
 * Turns a property-list value into JSON by walking it recursively, replacing each byte blob with
 * its size and SHA-256 digest. The digest comes from the caller's lookup when that has one,
 * otherwise from sha256Hex, which reaches libcrypto through a pointer resolved on first use.
 */
#include "tools/common/PlistJSON.h"

#include "platform/foundation/internal/LazyLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/opensslv.h>
#include <openssl/sha.h>

namespace foundation {

namespace {

// libcrypto is opened with the first digest: most runs of the tools show no blob, and the
// library's start-up would weigh on every one of them.
#define CRYPTO_LIBRARY_FILE(version) CRYPTO_LIBRARY_FILE_OF(version)
// A second macro is needed because # does not expand its argument: the outer one first replaces
// OPENSSL_SHLIB_VERSION with its value, so 3 gives "libcrypto.so.3".
#define CRYPTO_LIBRARY_FILE_OF(version) "libcrypto.so." #version

decltype(&::SHA256) sha256Function()
{
    // Initialised once even when several threads take their first digest together; the others wait
    // for the result.
    static const decltype(&::SHA256) s_function = [] {
        static LazyLibrary s_library(CRYPTO_LIBRARY_FILE(OPENSSL_SHLIB_VERSION));
        decltype(&::SHA256) function = nullptr;
        if (!s_library.resolve(function, "SHA256")) {
            std::fprintf(stderr, "cannot compute SHA-256 digests: %s\n", s_library.error().c_str());
            std::abort();
        }
        return function;
    }();
    return s_function;
}

} // namespace

std::string sha256Hex(std::span<const std::uint8_t> bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    sha256Function()(bytes.data(), bytes.size(), digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        // High half first: 0x3f becomes "3f", and 32 bytes become 64 characters.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

nlohmann::json jsonFromPlist(const PlistValue& value, const KnownDigest& known)
{
    if (const auto* string = value.string())
        return string->UTF8String();
    if (const auto* data = value.data()) {
        std::optional<std::string> digest = known ? known(*data) : std::nullopt;
        return { { "bytes", data->size() }, { "sha256", digest ? *digest : sha256Hex(*data) } };
    }
    if (const auto* boolean = value.boolean())
        return *boolean;
    if (const auto* integer = value.integer())
        return *integer;
    if (const auto* big = value.unsignedInteger())
        return *big;
    if (const auto* real = value.real())
        return *real;
    if (const auto* date = value.date())
        return { { "date", date->secondsSinceReferenceDate } };
    if (const auto* array = value.array()) {
        // Made an array explicitly: a default json is null, so an empty list would otherwise print
        // as null, not [].
        nlohmann::json list = nlohmann::json::array();
        for (const auto& element : *array)
            list.push_back(jsonFromPlist(element, known));
        return list;
    }
    // A value that matched no kind above and is no dictionary also ends here, as {}.
    nlohmann::json object = nlohmann::json::object();
    if (const auto* dictionary = value.dictionary())
        for (const auto& [key, element] : *dictionary)
            object[key.UTF8String()] = jsonFromPlist(element, known);
    return object;
}

} // namespace foundation
