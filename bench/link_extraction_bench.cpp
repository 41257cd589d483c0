// The plug-in's light link scan over a large page, beside the peers that read the same
// attribute values: libxml2's HTML parser (SAX, and tree then walk) and a bare memmem pass
// for "href" over the same bytes. Throughput is counted in bytes of the page as served
// (UTF-8); the scan itself reads the page as the capture hands it over, decoded.
//
// Measured in the same run and printed as ratios at the end: the capture's step of one page
// (decoding it, then its links and its images) against the SAX parser and memmem; the two
// scans alone against memmem; the decoding against one pass of ICU's converter. Before any
// figure, the scan must find the same links and images as libxml2, in the same order.
//
// The scan's source is compiled into this executable (see CMakeLists.txt).

#include "platform/foundation/Charset.h"
#include "platform/foundation/NSString.h"
#include "plugin/VelloraAction.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unicode/ucnv.h>
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <span>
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
    std::shared_ptr<const NSString> shared;

    std::span<const std::uint8_t> bytes() const
    {
        return { reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size() };
    }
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
    page->shared = std::make_shared<const NSString>(page->text);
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

// What the capture asks of one page: its links, then its images, of one decoded text.
void BM_VelloraScan_LinksAndImages(benchmark::State& state)
{
    const Page& page = largePage();
    warmUp(page);
    std::size_t found = 0;
    for (auto _ : state) {
        auto links = vellora::plugin::urlsFromHTMLString(page.shared, false);
        auto images = vellora::plugin::urlsFromHTMLString(page.shared, true);
        found = links.size() + images.size();
        benchmark::DoNotOptimize(images.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
    state.counters["values"] = double(found);
}
BENCHMARK(BM_VelloraScan_LinksAndImages)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The capture's step of one page: the bytes decoded with the page's charset, then its links
// and its images.
void BM_CaptureStep(benchmark::State& state)
{
    const Page& page = largePage();
    warmUp(page);
    std::size_t found = 0;
    for (auto _ : state) {
        auto decoded = foundation::stringWithDataEncoding(page.bytes(), foundation::NSUTF8StringEncoding);
        auto html = std::make_shared<const NSString>(std::move(decoded).value());
        auto links = vellora::plugin::urlsFromHTMLString(html, false);
        auto images = vellora::plugin::urlsFromHTMLString(html, true);
        found = links.size() + images.size();
        benchmark::DoNotOptimize(images.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
    state.counters["values"] = double(found);
}
BENCHMARK(BM_CaptureStep)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Decode_UTF8(benchmark::State& state)
{
    const Page& page = largePage();
    for (auto _ : state) {
        auto decoded = foundation::stringWithDataEncoding(page.bytes(), foundation::NSUTF8StringEncoding);
        benchmark::DoNotOptimize(decoded->units().data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
}
BENCHMARK(BM_Decode_UTF8)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The anchor of the decoding: one pass of ICU's UTF-8 converter into a buffer of one unit a
// byte, as large as the text can need.
void BM_Decode_ICUOnePass(benchmark::State& state)
{
    const Page& page = largePage();
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open("UTF-8", &status);
        ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        std::u16string units(page.utf8.size(), u'\0');
        int32_t length = ucnv_toUChars(converter, reinterpret_cast<UChar*>(units.data()), int32_t(units.size()),
            page.utf8.data(), int32_t(page.utf8.size()), &status);
        units.resize(std::size_t(length));
        ucnv_close(converter);
        benchmark::DoNotOptimize(units.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
}
BENCHMARK(BM_Decode_ICUOnePass)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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

Collected collectedBySAX(const Page& page)
{
    htmlSAXHandler sax {};
    sax.startElement = startElement;
    Collected collected;
    htmlParserCtxtPtr context
        = htmlCreatePushParserCtxt(&sax, &collected, nullptr, 0, "page.html", XML_CHAR_ENCODING_UTF8);
    htmlCtxtUseOptions(context, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    htmlParseChunk(context, page.utf8.data(), int(page.utf8.size()), 1);
    htmlFreeParserCtxt(context);
    return collected;
}

void BM_Libxml2_SAX(benchmark::State& state)
{
    const Page& page = largePage();
    warmUp(page);
    std::size_t found = 0;
    for (auto _ : state) {
        Collected collected = collectedBySAX(page);
        found = collected.links.size() + collected.images.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.utf8.size()));
    state.counters["values"] = double(found);
}
BENCHMARK(BM_Libxml2_SAX)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
BENCHMARK(BM_Memmem_Href)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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

// The scan gives what libxml2 reads from the same page, in the same order, or no figure
// counts.
void checkAgainstLibxml2(const Page& page)
{
    const Collected expected = collectedBySAX(page);
    auto utf8 = [](const std::vector<NSString>& values) {
        std::vector<std::string> out;
        for (const NSString& value : values)
            out.push_back(value.UTF8String());
        return out;
    };
    const auto links = utf8(vellora::plugin::urlsFromHTMLString(page.shared, false));
    const auto images = utf8(vellora::plugin::urlsFromHTMLString(page.shared, true));
    if (links != expected.links || images != expected.images) {
        std::fprintf(stderr, "the scan found %zu links and %zu images, libxml2 %zu and %zu, or in another order\n",
            links.size(), images.size(), expected.links.size(), expected.images.size());
        std::exit(1);
    }
    std::printf("the scan finds what libxml2 finds: %zu links and %zu images, in order\n", links.size(), images.size());
}

// Keeps the median CPU time of each benchmark run with repetitions, to print their ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.aggregate_name == "median")
                m_medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        auto time = [&](const char* name) {
            auto found = m_medians.find(name);
            return found == m_medians.end() ? 0.0 : found->second;
        };
        auto ratio = [](const char* what, double numerator, double denominator, const char* goal) {
            if (numerator > 0 && denominator > 0)
                std::printf("  %-58s %7.3f   (%s)\n", what, numerator / denominator, goal);
        };
        const double capture = time("BM_CaptureStep"), scans = time("BM_VelloraScan_LinksAndImages");
        const double sax = time("BM_Libxml2_SAX"), memmem = time("BM_Memmem_Href");
        const double decode = time("BM_Decode_UTF8"), icu = time("BM_Decode_ICUOnePass");
        std::printf("\nMedians of this run (ms): capture step %.2f, both scans %.2f, decoding %.2f, ICU one pass %.2f, "
                    "libxml2 SAX %.2f, memmem %.2f\n",
            capture, scans, decode, icu, sax, memmem);
        ratio("capture step (decode + both scans): times faster than SAX", sax, capture, "goal at least 15");
        ratio("capture step: fraction of memmem's speed", memmem, capture, "");
        ratio("both scans: times faster than SAX", sax, scans, "");
        ratio("both scans: fraction of memmem's speed", memmem, scans, "goal at least 0.5");
        ratio("decoding: times faster than one ICU converter pass", icu, decode, "goal at least 1");
    }

private:
    std::map<std::string, double> m_medians;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    checkAgainstLibxml2(largePage());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
