brimlow_bench(hashing_bench LIBS brimlow_scanner)
if(TARGET brimlow_fake_child)
  brimlow_bench(supervisor_relay_bench LIBS brimlow_supervisor)
  add_dependencies(supervisor_relay_bench brimlow_fake_child)
  target_include_directories(supervisor_relay_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(supervisor_relay_bench PRIVATE
    BRIMLOW_FAKE_CHILD="$<TARGET_FILE:brimlow_fake_child>")
endif()
brimlow_bench(orientation_bench LIBS brimlow_render)
brimlow_bench(tmf_parser_bench LIBS brimlow_scanner)
brimlow_bench(render_batch_bench LIBS brimlow_scanner)
target_compile_definitions(render_batch_bench PRIVATE BRIMLOW_APP_DIR="${PROJECT_BINARY_DIR}/app")
if(TARGET trirender)
  add_dependencies(render_batch_bench trirender)
endif()
# A program run from a caller whose threads write memory all the while.
brimlow_bench(process_start_bench LIBS brimlow_platform)
brimlow_bench(trirender_bench LIBS brimlow_render)
target_compile_definitions(trirender_bench PRIVATE BRIMLOW_APP_DIR="${PROJECT_BINARY_DIR}/app")
add_dependencies(trirender_bench trirender)
# The benchmarks over a generated library: the test fixtures make their files,
# the real renderers draw the thumbnails.
foreach(bench file_processor_bench scan_bench)
  brimlow_bench(${bench} LIBS brimlow_scanner)
  target_include_directories(${bench} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${bench} PRIVATE BRIMLOW_APP_DIR="${PROJECT_BINARY_DIR}/app")
  foreach(program trirender polyrender lumrender)
    if(TARGET ${program})
      add_dependencies(${bench} ${program})
    endif()
  endforeach()
endforeach()
# The HTTP server under wrk: a whole-program run, no Google Benchmark.
add_executable(http_bench http_bench.cpp)
target_include_directories(http_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(http_bench PRIVATE brimlow_http brimlow_core)
# The whole system, installed into a temporary prefix by the end-to-end helper.
if(TARGET brimlow_fake_child)
  add_executable(system_start_stop_bench system_start_stop_bench.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/installed_system.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/child_run.cpp)
  target_include_directories(system_start_stop_bench PRIVATE
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(system_start_stop_bench PRIVATE
    brimlow_platform nlohmann_json::nlohmann_json PkgConfig::HTTPLIB benchmark::benchmark)
  brimlow_needs_installed_programs(system_start_stop_bench)
  add_dependencies(system_start_stop_bench brimlow_fake_child)
  target_compile_definitions(system_start_stop_bench PRIVATE
    BRIMLOW_FAKE_CHILD="$<TARGET_FILE:brimlow_fake_child>" BRIMLOW_APP_DIR="${PROJECT_BINARY_DIR}/app")
endif()
brimlow_bench(plain_gcode_bench LIBS brimlow_routes)
brimlow_bench(health_toolbox_bench LIBS brimlow_routes)
# The watcher's poll of a generated library against find over the same tree.
brimlow_bench(watcher_poll_bench LIBS brimlow_scanner)
target_include_directories(watcher_poll_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
# The file listings over loopback HTTP against their statements: a whole-program run.
add_executable(files_routes_bench files_routes_bench.cpp)
target_include_directories(files_routes_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(files_routes_bench PRIVATE brimlow_routes brimlow_http brimlow_core)
# The batch trash of 300 files against a manifest save before each move.
brimlow_bench(trash_batch_bench LIBS brimlow_routes)
# The start-up settlement of 5,000 journalled moves of library files.
brimlow_bench(move_settlement_bench LIBS brimlow_routes)
# The HTTP server under slow clients and many connections: a whole-program run.
add_executable(slow_clients_bench slow_clients_bench.cpp)
target_include_directories(slow_clients_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_include_directories(slow_clients_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(slow_clients_bench PRIVATE brimlow_http brimlow_core)
# Whole-program runs of the built brimlow-api, loaded over loopback HTTP: its
# resident memory under page loads (api_memory_bench); the listing routes under
# 64 connections and the memory after bursts of whole listings, with the
# allocator's arenas free and held to four, beside other builds
# (listing_load_bench).
function(brimlow_api_run_bench name)
  add_executable(${name} ${name}.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/child_run.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/page_loads.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE brimlow_core PkgConfig::HTTPLIB)
  target_compile_definitions(${name} PRIVATE BRIMLOW_APP_DIR="${PROJECT_BINARY_DIR}/app")
  add_dependencies(${name} brimlow-api)
endfunction()
brimlow_api_run_bench(api_memory_bench)
brimlow_api_run_bench(listing_load_bench)
# The side bar's, welcome screens', dashboard's and label lists' routes over
# loopback HTTP on a generated library: a whole-program run.
add_executable(screen_routes_bench screen_routes_bench.cpp)
target_include_directories(screen_routes_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(screen_routes_bench PRIVATE brimlow_routes brimlow_http brimlow_core)
# The routes behind the page's slower screens over HTTP on a generated
# library, with and without compression, from loopback and the LAN address:
# a whole-program run.
add_executable(page_routes_bench page_routes_bench.cpp)
target_include_directories(page_routes_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(page_routes_bench PRIVATE brimlow_routes brimlow_http brimlow_core)
