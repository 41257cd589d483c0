// The plug-in's light link scan over a large page, beside the peers that read the same
// attribute values: libxml2's HTML parser (SAX, and tree then walk) and a bare memmem pass
// for "href" over the same bytes. Throughput is counted in bytes of the page as served
// (UTF-8); the scan itself reads the page as the capture hands it over, decoded.
//
// The scan's source is compiled into this executable (see CMakeLists.txt).

#include "platform/foundation/NSString.h"
#include "plugin/VelloraAction.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using foundation::NSString;

// A page as an encyclopedia writes it: lists of entries whose links carry queries with
// &amp;, thumbnails with escaped names, inline markup, some text outside ASCII, empty
// links, citations. About 200 bytes a link; link i points at entry i % distinct.
std::string makePage(int links, int distinct)
{
    std::string page = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>List of entries</title>
<link rel="stylesheet" href="/w/load.php?lang=en&amp;modules=site.styles&amp;only=styles">
</head><body class="mediawiki"><div id="content"><a href="" class="mw-jump-link">Jump to content</a>
<ul class="entries">
)";
    page.reserve(std::size_t(links) * 210 + 4096);
    for (int i = 0; i < links; ++i) {
        const std::string n = std::to_string(i % distinct);
        if (i % 10 == 0) {
            page
                += R"(<li class="thumb"><div class="thumbinner"><img alt="" src="//upload.example.org/thumb/Plate%2C_)"
                + n
                + R"(.jpg/220px-Plate.jpg" width="220" height="165" class="thumbimage"></div></li>)"
                  "\n";
        }
        if (i % 50 == 25) {
            page += R"(<li><a href="">Top</a> <sup class="reference"><a href="#cite_note-)" + n + R"(">[)" + n
                + "]</a></sup></li>\n";
            continue;
        }
        page += R"(<li class="entry"><a href="/w/index.php?title=Entry_)" + n + R"(&amp;oldid=)" + n
            + R"(" title="Entry )" + n + R"(">Entry )" + n
            + R"(</a> &#8212; <i>a short</i> note about the café <b>)" + n
            + "</b> and its <span class=\"nowrap\">surroundings</span>.</li>\n";
    }
    page += "</ul></div></body></html>\n";
    return page;
}

struct Page {
    std::string utf8;
    NSString text;
};

const Page& pageOf(int links, int distinct)
{
    static std::vector<std::pair<std::pair<int, int>, Page*>> pages;
    for (auto& [key, page] : pages)
        if (key == std::make_pair(links, distinct))
            return *page;
    auto* page = new Page;
    page->utf8 = makePage(links, distinct);
    page->text = NSString::fromUTF8(page->utf8);
    pages.push_back({ { links, distinct }, page });
    return *page;
}

const Page& largePage()
{
    return pageOf(50'000, 50'000);
}

// One untimed pass first, so every benchmark starts from the same warm state (the page
// read once, the allocator grown to what a pass needs).
void warmUp(const Page& page)
{
    benchmark::DoNotOptimize(vellora::plugin::urlsFromHTMLString(&page.text, false).size());
}

void BM_VelloraScan_Links(benchmark::State& state)
{
    const Page& page = largePage();
    warmUp(page);
    std::size_t found = 0;
    for (auto _ : state) {
        auto links = vellora::plugin::urlsFromHTMLString(&page.text, false);
        found = links.size();
        benchmark::DoNotOptimize(links.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
    state.counters["links"] = double(found);
    state.counters["MB"] = double(page.utf8.size()) / 1e6;
}
BENCHMARK(BM_VelloraScan_Links)->Unit(benchmark::kMillisecond);

// What the capture asks of one page: its links, then its images.
void BM_VelloraScan_LinksAndImages(benchmark::State& state)
{
    const Page& page = largePage();
    warmUp(page);
    std::size_t found = 0;
    for (auto _ : state) {
        auto links = vellora::plugin::urlsFromHTMLString(&page.text, false);
        auto images = vellora::plugin::urlsFromHTMLString(&page.text, true);
        found = links.size() + images.size();
        benchmark::DoNotOptimize(images.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
    state.counters["values"] = double(found);
}
BENCHMARK(BM_VelloraScan_LinksAndImages)->Unit(benchmark::kMillisecond);

// libxml2 reading the same values: href of every a, src of every img, distinct, in order.
struct Collected {
    std::vector<std::string> links;
    std::vector<std::string> images;
    std::unordered_set<std::string> seenLinks;
    std::unordered_set<std::string> seenImages;

    void add(const xmlChar* element, const xmlChar* name, const xmlChar* value)
    {
        if (!value || !*value)
            return;
        std::string v(reinterpret_cast<const char*>(value));
        if (xmlStrcasecmp(element, BAD_CAST "a") == 0 && xmlStrcasecmp(name, BAD_CAST "href") == 0) {
            if (seenLinks.insert(v).second)
                links.push_back(std::move(v));
        } else if (xmlStrcasecmp(element, BAD_CAST "img") == 0 && xmlStrcasecmp(name, BAD_CAST "src") == 0) {
            if (seenImages.insert(v).second)
                images.push_back(std::move(v));
        }
    }
};

void startElement(void* context, const xmlChar* name, const xmlChar** attributes)
{
    auto* collected = static_cast<Collected*>(context);
    for (const xmlChar** a = attributes; a && a[0]; a += 2)
        collected->add(name, a[0], a[1]);
}

void BM_Libxml2_SAX(benchmark::State& state)
{
    const Page& page = largePage();
    warmUp(page);
    htmlSAXHandler sax {};
    sax.startElement = startElement;
    std::size_t found = 0;
    for (auto _ : state) {
        Collected collected;
        htmlParserCtxtPtr context
            = htmlCreatePushParserCtxt(&sax, &collected, nullptr, 0, "page.html", XML_CHAR_ENCODING_UTF8);
        htmlCtxtUseOptions(context, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        htmlParseChunk(context, page.utf8.data(), int(page.utf8.size()), 1);
        htmlFreeParserCtxt(context);
        found = collected.links.size() + collected.images.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
    state.counters["values"] = double(found);
}
BENCHMARK(BM_Libxml2_SAX)->Unit(benchmark::kMillisecond);

void walk(xmlNodePtr node, Collected& collected)
{
    for (; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE)
            for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next)
                if (attribute->children && attribute->children->content)
                    collected.add(node->name, attribute->name, attribute->children->content);
        walk(node->children, collected);
    }
}

void BM_Libxml2_Tree(benchmark::State& state)
{
    const Page& page = largePage();
    warmUp(page);
    std::size_t found = 0;
    for (auto _ : state) {
        Collected collected;
        htmlDocPtr doc = htmlReadMemory(page.utf8.data(), int(page.utf8.size()), "page.html", "UTF-8",
            HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        walk(xmlDocGetRootElement(doc), collected);
        xmlFreeDoc(doc);
        found = collected.links.size() + collected.images.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
    state.counters["values"] = double(found);
}
BENCHMARK(BM_Libxml2_Tree)->Unit(benchmark::kMillisecond);

// The floor: finding every "href" in the same bytes and nothing more.
void BM_Memmem_Href(benchmark::State& state)
{
    const Page& page = largePage();
    warmUp(page);
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        const char* p = page.utf8.data();
        const char* end = p + page.utf8.size();
        while (const void* hit = memmem(p, std::size_t(end - p), "href", 4)) {
            ++found;
            p = static_cast<const char*>(hit) + 4;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
    state.counters["hrefs"] = double(found);
}
BENCHMARK(BM_Memmem_Href)->Unit(benchmark::kMillisecond);

// Cost against the number of distinct links: pages of N links, all distinct, growing with
// N. A quadratic duplicate test would show here.
void BM_VelloraScan_DistinctLinks(benchmark::State& state)
{
    const int links = int(state.range(0));
    const Page& page = pageOf(links, links);
    warmUp(page);
    for (auto _ : state) {
        auto found = vellora::plugin::urlsFromHTMLString(&page.text, false);
        benchmark::DoNotOptimize(found.data());
    }
    state.SetComplexityN(links);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
}
BENCHMARK(BM_VelloraScan_DistinctLinks)
    ->RangeMultiplier(2)
    ->Range(12'500, 200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// The same 50,000 links with fewer and fewer distinct among them: the duplicate test costs
// the same whether a value is new or not.
void BM_VelloraScan_RepeatedLinks(benchmark::State& state)
{
    const Page& page = pageOf(50'000, int(state.range(0)));
    warmUp(page);
    std::size_t found = 0;
    for (auto _ : state) {
        auto links = vellora::plugin::urlsFromHTMLString(&page.text, false);
        found = links.size();
        benchmark::DoNotOptimize(links.data());
    }
    state.counters["distinct"] = double(found);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
}
BENCHMARK(BM_VelloraScan_RepeatedLinks)->Arg(50)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
