#include "routes/gcode_watch.h"

#include "http/router.h"

namespace routes::gcode_watch {

void add_routes(http::Router&) {}

}  // namespace routes::gcode_watch
