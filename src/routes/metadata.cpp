#include "routes/metadata.h"

#include "http/router.h"

namespace routes::metadata {

void add_routes(http::Router&) {}

}  // namespace routes::metadata
