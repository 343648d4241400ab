#include "routes/trash.h"

#include "http/router.h"

namespace routes::trash {

void add_routes(http::Router&) {}

}  // namespace routes::trash
