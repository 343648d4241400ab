// The title, author and description of a 3MF model document, read in one
// streaming pass that also decides whether the document is well-formed XML
// with namespaces (no tree is built: model documents run to many MiB).
#pragma once

#include <string>
#include <string_view>

namespace scanner::threemf {

struct ModelMetadata {
    std::string title;
    std::string author;
    std::string description;
};

// Fills the members of metadata that are still empty from the document's
// <metadata name="..."> elements in document order: a name containing
// "title" gives the title; else "designer", "author" or "creator" the author;
// else "description" the description. Leaves metadata unchanged and returns
// false when the text is not well-formed XML with namespaces.
bool read_metadata(std::string_view xml, ModelMetadata& metadata);

}  // namespace scanner::threemf
