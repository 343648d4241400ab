// The one entry point through which the rest of the system reaches the
// scanning components: each component under its short name
// (scanner::logging, scanner::config, ...) and the operations other parts
// take from it. It adds nothing of its own: every name here is the defining
// component's own. Scanning components use one another directly.
#pragma once

#include "scanner/config.h"
#include "scanner/file_processor/file_processor.h"
#include "scanner/hashing.h"
#include "scanner/logging.h"
#include "scanner/orchestrator/orchestrator.h"
#include "scanner/renderer/program_discovery.h"
#include "scanner/renderer/single_runs.h"
#include "scanner/renderer/tmf_run.h"
#include "scanner/threemf/tmf_parser.h"
#include "scanner/throttling.h"
#include "scanner/thumbnail.h"

namespace scanner {

using config::configure_scanner;
using file_processor::_hash_and_process_one_file;
using file_processor::_hash_and_process_stl_batch;
using file_processor::_process_one_file;
using file_processor::_process_one_file_inner;
using hashing::file_hash;
using logging::_push_log;
using orchestrator::cancel_scan;
using orchestrator::get_scan_progress;
using orchestrator::start_scan;
using orchestrator::start_scan_all;
using renderer::_find_3mf_binary;
using renderer::_find_3mf_renderer;
using renderer::_find_native_renderer;
using renderer::_find_obj_renderer;
using renderer::_has_render_3mf_support;
using renderer::_native_parse_and_render;
using renderer::_native_parse_and_render_obj;
using renderer::_native_render_3mf;
using renderer::_native_render_triangles;
using renderer::_test_native_renderer;
using renderer::has_native_renderer;
using renderer::require_native_renderers;
using threemf::_parse_3mf_metadata_only;

}  // namespace scanner
