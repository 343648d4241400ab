// Reading lumrender's input with caps: the model XML on standard input, and
// the model parts of a 3MF archive (ZIP) given as an open file or a pipe.
// Sizes recorded in an archive are not trusted: every cap counts the bytes
// really read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "renderers/lumrender/model_document.h"

namespace renderers::lumrender {

// Model XML read in all, from standard input or from an archive's parts.
constexpr uint64_t MAX_MODEL_XML_BYTES = uint64_t{512} << 20;
// An archive that arrives through a pipe is held in memory up to this size.
constexpr uint64_t MAX_PIPED_ARCHIVE_BYTES = uint64_t{2} << 30;

// Everything readable from fd. Throws ModelError when it holds more than
// `limit` bytes or a read fails.
std::string read_all_capped(int fd, uint64_t limit);

// The documents of every part whose name ends in ".model" (any case), in
// ascending byte order of the names, each named after its part. The archive
// is read from fd: in place when fd is a regular file, else through memory.
// Throws ModelError when the archive or one of its model parts cannot be
// read, when the parts exceed MAX_MODEL_XML_BYTES, or when there is none.
std::vector<ModelDocument> read_archive_documents(int fd);

}  // namespace renderers::lumrender
