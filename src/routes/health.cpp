#include "routes/health.h"

#include "http/router.h"

namespace routes::health {

void add_routes(http::Router&) {}

}  // namespace routes::health
