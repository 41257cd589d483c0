#pragma once

// The searches behind NSString's rangeOfString:options:range: and
// rangeOfCharacterFromSet:options:range:, over views of code units.
//
// Pages run to megabytes and are searched many times a page, so a search costs what the
// text it passes over costs, never a copy or a fold of the whole text. Where the processor
// has SSE2, the vector kernel tests sixteen code units a step for the first two
// characters of the search string, letter case ignored where asked; every place it keeps
// is then compared in full. Where it also has AVX2 (told when the program runs), the wide
// kernel does the same thirty-two units a step. The scalar kernel gives the same answers one
// unit at a time; it is what a processor without SSE2 runs, and the tests run all three.

#include "platform/foundation/NSCharacterSet.h"
#include "platform/foundation/NSString.h"

#include <string_view>

namespace foundation {

// A kernel the processor lacks gives way to the next narrower one.
enum class SearchKernel { wide, vector, scalar };

// The kernel this build runs: wide where the processor has AVX2, vector where it has SSE2.
SearchKernel defaultSearchKernel();

// rangeOfString:options:range: over `text`, as NSString::rangeOfString documents it.
NSRange rangeOfStringInText(std::u16string_view text, std::u16string_view searchString,
    NSStringCompareOptions mask, NSRange searchRange, SearchKernel kernel = defaultSearchKernel());

// rangeOfCharacterFromSet:options:range: over `text`.
NSRange rangeOfCharacterFromSetInText(std::u16string_view text, const NSCharacterSet& set, NSRange searchRange,
    SearchKernel kernel = defaultSearchKernel());

} // namespace foundation
