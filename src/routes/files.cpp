#include "routes/files.h"

#include "http/router.h"

namespace routes::files {

void add_routes(http::Router&) {}

}  // namespace routes::files
