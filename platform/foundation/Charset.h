#pragma once

// Character-set conversion as CoreFoundation and NSString name it: IANA names to
// CFStringEncoding ids, those to NSStringEncoding values, and decoding bytes with one.
// ICU's converters do the work; a byte sequence that does not decode gives no string.

#include "platform/foundation/NSString.h"
#include "platform/foundation/PlistValue.h"

#include <cstdint>
#include <optional>
#include <span>

namespace foundation {

using CFStringEncoding = std::uint32_t;
using NSStringEncoding = std::uint64_t;

inline constexpr CFStringEncoding kCFStringEncodingInvalidId = 0xFFFFFFFFu;
inline constexpr CFStringEncoding kCFStringEncodingMacRoman = 0x0000;
inline constexpr CFStringEncoding kCFStringEncodingISOLatin1 = 0x0201;
inline constexpr CFStringEncoding kCFStringEncodingWindowsLatin1 = 0x0500;
inline constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;
inline constexpr CFStringEncoding kCFStringEncodingUnicode = 0x0100;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFStringEncoding kCFStringEncodingShiftJIS = 0x0A01;

inline constexpr NSStringEncoding NSASCIIStringEncoding = 1;
inline constexpr NSStringEncoding NSJapaneseEUCStringEncoding = 3;
inline constexpr NSStringEncoding NSUTF8StringEncoding = 4;
inline constexpr NSStringEncoding NSISOLatin1StringEncoding = 5;
inline constexpr NSStringEncoding NSShiftJISStringEncoding = 8;
inline constexpr NSStringEncoding NSUnicodeStringEncoding = 10;
inline constexpr NSStringEncoding NSWindowsCP1252StringEncoding = 12;
inline constexpr NSStringEncoding NSMacOSRomanStringEncoding = 30;
inline constexpr NSStringEncoding NSUTF16BigEndianStringEncoding = 0x90000100;
inline constexpr NSStringEncoding NSUTF16LittleEndianStringEncoding = 0x94000100;

// The encoding of an IANA character-set name ("utf-8", "ISO-8859-1", "Shift_JIS",
// "windows-1252" ...; case and punctuation as the IANA registry's aliases allow), or
// kCFStringEncodingInvalidId for a name no supported encoding answers to.
CFStringEncoding CFStringConvertIANACharSetNameToEncoding(const NSString& name);

// The NSStringEncoding of a CFStringEncoding: the classic values for the encodings that
// have one (NSUTF8StringEncoding ...), else the CF id with bit 31 set. An invalid id
// stays kCFStringEncodingInvalidId.
NSStringEncoding CFStringConvertEncodingToNSStringEncoding(CFStringEncoding encoding);

// initWithData:encoding: the bytes decoded with `encoding`; nullopt for an unknown
// encoding or bytes that are not valid in it (never U+FFFD in their place).
std::optional<NSString> stringWithDataEncoding(
    std::span<const std::uint8_t> bytes, NSStringEncoding encoding);
// The same for data that may be a file's mapping: what has been decoded leaves the
// process's memory as the text is made (foundation/MappedBytes).
std::optional<NSString> stringWithDataEncoding(const SharedBytes& data, NSStringEncoding encoding);
std::optional<NSString> stringWithDataEncoding(const Bytes& bytes, NSStringEncoding encoding);

} // namespace foundation
