#include "routes/scanner_routes.h"

#include "http/router.h"

namespace routes::scanner_routes {

void add_routes(http::Router&) {}

}  // namespace routes::scanner_routes
