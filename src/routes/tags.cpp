#include "routes/tags.h"

#include "http/router.h"

namespace routes::tags {

void add_routes(http::Router&) {}

}  // namespace routes::tags
