#include "routes/duplicates.h"

#include "http/router.h"

namespace routes::duplicates {

void add_routes(http::Router&) {}

}  // namespace routes::duplicates
