// The JSON-Lines channel between the supervisor brimlow-core and its three
// children, whole: the line format, the process-wide log, the child's
// endpoint ParentConnection, the process figures every child reports, and
// the supervisor's handle of one child, ChildProcess. Code that needs one of
// them includes its own header under core/ipc/.
#pragma once

#include "core/ipc/child_log.h"
#include "core/ipc/child_process.h"
#include "core/ipc/line_format.h"
#include "core/ipc/parent_connection.h"
#include "core/ipc/process_figures.h"
