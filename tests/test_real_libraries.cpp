// Libraries written elsewhere, allocating through the wrappers: libxml2 (all
// of its memory through xmlMemSetup) and zlib (zalloc and zfree). Each run
// starts dormant, switches the library on halfway through the work, and
// finishes with blocks from both heaps alive at once, all freed after the
// switch. The results must be right and the host's books must balance.
#include "activation.h"
#include "catalogue_xml.h"
#include "registry.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

TestHostClient host;
// Frees seen by the adapters once the switch is on, by the heap that owned
// the block: both must be non-zero for the run to have crossed the switch.
std::atomic<bool> switchedOn{false};
std::atomic<std::int64_t> hostFrees{0}, runtimeFreesAfterSwitch{0};

void countFree(void *p) {
    if (p == nullptr || !switchedOn.load()) return;
    if (host.owns(p))
        ++hostFrees;
    else
        ++runtimeFreesAfterSwitch;
}

void switchOn() {
    host = activateWith(HostVariant::Full, 4);
    switchedOn = true;
}

void expectBooksBalance(const char *library, int32_t category) {
    TestHostStats s = host.currentStats();
    TestHostCategory c = host.category(category);
    std::printf("%s: host gave %lld blocks (%lld bytes) in category %d; after the switch %lld host blocks and "
                "%lld runtime blocks were freed; foreign frees %lld, double frees %lld, live outside category "
                "24: %lld\n",
                library, static_cast<long long>(c.totalBlocks), static_cast<long long>(c.totalBytes), category,
                static_cast<long long>(hostFrees.load()), static_cast<long long>(runtimeFreesAfterSwitch.load()),
                static_cast<long long>(s.foreignFrees), static_cast<long long>(s.doubleFrees),
                static_cast<long long>(s.liveBlocks - host.category(heapfunnel::bookkeepingCategory).liveBlocks));
    EXPECT_EQ(s.foreignFrees, 0);
    EXPECT_EQ(s.doubleFrees, 0);
    EXPECT_EQ(host.category(category).liveBlocks, 0);
    EXPECT_EQ(s.liveBlocks, host.category(heapfunnel::bookkeepingCategory).liveBlocks)
        << "host blocks outside category 24 still live";
    EXPECT_GT(host.category(category).totalBlocks, 0) << "the library never asked the host";
    EXPECT_GT(hostFrees.load(), 0);
    EXPECT_GT(runtimeFreesAfterSwitch.load(), 0) << "no block from before the switch was freed after it";
}

// libxml2's callbacks carry no call site or category, so each gets its own.
constexpr int32_t xmlCategory = 12;
void xmlFreeAdapter(void *p) {
    countFree(p);
    dbgFree(p);
}
void *xmlMallocAdapter(size_t size) { return dbgMalloc(size, "libxml2:malloc", xmlCategory); }
void *xmlReallocAdapter(void *p, size_t size) { return dbgRealloc(p, size, "libxml2:realloc", xmlCategory); }
char *xmlStrdupAdapter(const char *text) { return dbgStrdup(text, "libxml2:strdup", xmlCategory); }


constexpr int32_t zlibCategory = 13;
voidpf zallocAdapter(voidpf, uInt items, uInt size) { return dbgCalloc(items, size, "zlib:zalloc", zlibCategory); }
void zfreeAdapter(voidpf, voidpf p) {
    countFree(p);
    dbgFree(p);
}

z_stream zlibStream() {
    z_stream z{};
    z.zalloc = zallocAdapter;
    z.zfree = zfreeAdapter;
    return z;
}

// Feeds `in` to a deflate stream, appending to `out`.
void deflateSome(z_stream &z, const unsigned char *in, std::size_t size, int flush, std::vector<unsigned char> &out) {
    z.next_in = const_cast<unsigned char *>(in);
    z.avail_in = static_cast<uInt>(size);
    unsigned char chunk[65536];
    int rc;
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = deflate(&z, flush);
        ASSERT_NE(rc, Z_STREAM_ERROR);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    ASSERT_EQ(z.avail_in, 0u);
}

void inflateAll(z_stream &z, const std::vector<unsigned char> &in, std::vector<unsigned char> &out) {
    z.next_in = const_cast<unsigned char *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    unsigned char chunk[32768];
    int rc;
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        ASSERT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (rc != Z_STREAM_END);
}

// Under a sanitizer every allocation costs many times as much, and these
// cases run on one thread, so a smaller load shows the same: a document of
// many chunks parsed across the switch, a stream of many blocks.
constexpr std::size_t parseChunk = 64 * 1024;
#ifdef TEST_UNDER_SANITIZER
constexpr int catalogueItems = 6000;
constexpr std::size_t catalogueMinBytes = 8 * parseChunk;
constexpr std::size_t zlibBytes = 3u << 19;
#else
constexpr int catalogueItems = 30000;
constexpr std::size_t catalogueMinBytes = 3u << 20;
constexpr std::size_t zlibBytes = 6u << 20;
#endif

} // namespace

// A push parse: the first half of the document is parsed dormant, the rest
// with the library on, so the tree holds blocks of both heaps; it is then
// serialised and freed, all after the switch.
TEST(RealLibraries, Libxml2ParsesAndSerialisesAcrossTheSwitch) {
    host = loadTestHost();
    ASSERT_EQ(xmlMemSetup(xmlFreeAdapter, xmlMallocAdapter, xmlReallocAdapter, xmlStrdupAdapter), 0);
    xmlInitParser();

    constexpr int items = catalogueItems;
    int generated = 0;
    const std::string text = generatedCatalogue("heapfunnel tests", items, SIZE_MAX, generated);
    ASSERT_EQ(generated, items);
    ASSERT_GT(text.size(), catalogueMinBytes) << "several chunks on each side of the switch";
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(nullptr, nullptr, text.data(), 4, "generated.xml");
    ASSERT_NE(ctxt, nullptr);
    for (std::size_t at = 4; at < text.size(); at += parseChunk) {
        if (!switchedOn && at >= text.size() / 2) switchOn();
        std::size_t n = std::min(parseChunk, text.size() - at);
        ASSERT_EQ(xmlParseChunk(ctxt, text.data() + at, static_cast<int>(n), 0), 0);
    }
    ASSERT_EQ(xmlParseChunk(ctxt, nullptr, 0, 1), 0);
    ASSERT_TRUE(switchedOn);
    ASSERT_TRUE(ctxt->wellFormed);
    xmlDocPtr doc = ctxt->myDoc;
    xmlFreeParserCtxt(ctxt);
    ASSERT_NE(doc, nullptr);

    xmlNode *root = xmlDocGetRootElement(doc);
    EXPECT_EQ(countElements(root, "item"), items);
    EXPECT_EQ(countElements(root, "empty"), items);

    xmlChar *out = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &out, &size);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(host.owns(out)) << "serialised after the switch, so from the host";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), static_cast<std::size_t>(size)), text);
    xmlFree(out);
    xmlFreeDoc(doc);
    xmlCleanupParser();

    expectBooksBalance("libxml2", xmlCategory);
}

// Streams set up dormant and streams set up after the switch compress and
// decompress the same data; an inflate stream set up dormant gets its window
// from the host, so single streams hold blocks of both heaps.
TEST(RealLibraries, ZlibRoundTripsAcrossTheSwitch) {
    host = loadTestHost();
    std::vector<unsigned char> data(zlibBytes);
    std::mt19937 random(11);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(random() % 32 == 0 ? random() : 'a' + (i / 7) % 13);

    z_stream early = zlibStream(), earlyInflate = zlibStream();
    ASSERT_EQ(deflateInit(&early, 6), Z_OK);
    ASSERT_EQ(inflateInit(&earlyInflate), Z_OK);
    std::vector<unsigned char> earlyOut, lateOut;
    const std::size_t half = data.size() / 2;
    deflateSome(early, data.data(), half, Z_NO_FLUSH, earlyOut);

    switchOn();
    z_stream late = zlibStream(), lateInflate = zlibStream();
    ASSERT_EQ(deflateInit2(&late, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    ASSERT_TRUE(host.owns(late.state)) << "a stream set up after the switch lives at the host";
    deflateSome(early, data.data() + half, data.size() - half, Z_FINISH, earlyOut);
    deflateSome(late, data.data(), data.size(), Z_FINISH, lateOut);
    ASSERT_EQ(inflateInit(&lateInflate), Z_OK);

    std::vector<unsigned char> fromEarly, fromLate;
    inflateAll(lateInflate, earlyOut, fromEarly);
    inflateAll(earlyInflate, lateOut, fromLate);
    EXPECT_LT(earlyOut.size(), data.size() / 2);
    EXPECT_TRUE(fromEarly == data) << "round trip through the stream set up dormant";
    EXPECT_TRUE(fromLate == data) << "round trip through the stream set up after the switch";

    EXPECT_EQ(deflateEnd(&early), Z_OK);
    EXPECT_EQ(deflateEnd(&late), Z_OK);
    EXPECT_EQ(inflateEnd(&earlyInflate), Z_OK);
    EXPECT_EQ(inflateEnd(&lateInflate), Z_OK);

    expectBooksBalance("zlib", zlibCategory);
}
