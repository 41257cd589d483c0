#pragma once

// Web pages for tests and benchmarks.

#include <string>

namespace vellora::test {

// A list of `entries` entries as an encyclopedia writes one, about 237 bytes an entry, in
// UTF-8: links with queries, a thumbnail every tenth entry (addressed on the page's own
// site), inline markup, text outside ASCII.
std::string encyclopediaPage(int entries);

} // namespace vellora::test
