#include "routes/settings.h"

#include "http/router.h"

namespace routes::settings {

void add_routes(http::Router&) {}

}  // namespace routes::settings
