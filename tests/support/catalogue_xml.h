// A generated XML catalogue, in the form libxml2 writes it back (so that a
// serialisation can be compared with it byte for byte), for the tests and
// the benchmarks that run libxml2 through the library.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>

// Items are added until there are `maxItems` or the text reaches
// `maxBytes`, whichever comes first; `items` says how many there are. The
// same arguments give the same text.
inline std::string generatedCatalogue(const char *generator, int maxItems, std::size_t maxBytes, int &items) {
    std::mt19937 random(7);
    std::string doc = std::string("<?xml version=\"1.0\"?>\n<catalogue generator=\"") + generator + "\">\n";
    for (items = 0; items < maxItems && doc.size() < maxBytes; ++items) {
        doc += "<item id=\"" + std::to_string(items) + "\" kind=\"k" + std::to_string(random() % 17) + "\">";
        doc += "<name>item &amp; " + std::to_string(random()) + "</name><note>";
        for (unsigned w = 0, n = 1 + random() % 12; w < n; ++w)
            doc += std::string(1 + random() % 9, static_cast<char>('a' + random() % 26)) + " ";
        doc += "</note><empty/></item>\n";
    }
    doc += "</catalogue>\n";
    return doc;
}

// Elements named `name` in the tree under `node`, its siblings included.
inline int countElements(xmlNode *node, const char *name) {
    int n = 0;
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0)
            ++n;
        n += countElements(node->children, name);
    }
    return n;
}
