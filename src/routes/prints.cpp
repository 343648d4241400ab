/*
 * add_routes has an empty body and leaves the router unchanged.
 */
#include "routes/prints.h"

#include "http/router.h"

namespace routes::prints {

void add_routes(http::Router&) {}

}  // namespace routes::prints
