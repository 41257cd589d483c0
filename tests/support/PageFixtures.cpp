/*
 * Builds an HTML page in one string from a fixed header, numbered list items and a fixed footer,
 * so the same count gives the same bytes.
 */
#include "tests/support/PageFixtures.h"

namespace vellora::test {

std::string encyclopediaPage(int entries)
{
    std::string page
        = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>List of entries"
          "</title></head><body><div id=\"content\"><ul class=\"entries\">\n";
    // Reserves room up front so that appends seldom reallocate: 100 entries reserve 28096 bytes.
    page.reserve(std::size_t(entries) * 240 + 4096);
    for (int i = 0; i < entries; ++i) {
        const std::string n = std::to_string(i);
        // Entries 0, 10, 20 and so on get a thumbnail item first, so 25 entries hold three.
        if (i % 10 == 0)
            page += "<li class=\"thumb\"><div class=\"thumbinner\"><img alt=\"\" src=\"/thumb/Plate%2C_" + n
                + ".jpg/220px-Plate.jpg\" width=\"220\" height=\"165\" class=\"thumbimage\"></div></li>\n";
        page += "<li class=\"entry\"><a href=\"/w/index.php?title=Entry_" + n + "&amp;oldid=" + n
            + "\" title=\"Entry " + n + "\">Entry " + n
            + "</a> &#8212; <i>a short</i> note about the caf\xc3\xa9 <b>" + n
            + "</b> and its <span class=\"nowrap\">surroundings</span>.</li>\n";
    }
    return page + "</ul></div></body></html>\n";
}

} // namespace vellora::test
