#include "routes/folders.h"

#include "http/router.h"

namespace routes::folders {

void add_routes(http::Router&) {}

}  // namespace routes::folders
