#include "routes/library.h"

#include "http/router.h"

namespace routes::library {

void add_routes(http::Router&) {}

}  // namespace routes::library
