#include "routes/auto_tag.h"

#include "http/router.h"

namespace routes::auto_tag {

void add_routes(http::Router&) {}

}  // namespace routes::auto_tag
