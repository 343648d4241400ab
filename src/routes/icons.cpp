#include "routes/icons.h"

#include "http/router.h"

namespace routes::icons {

void add_routes(http::Router&) {}

}  // namespace routes::icons
