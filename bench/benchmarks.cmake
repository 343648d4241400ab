brimlow_bench(orientation_bench LIBS brimlow_render)
brimlow_bench(trirender_bench LIBS brimlow_render)
target_compile_definitions(trirender_bench PRIVATE BRIMLOW_APP_DIR="${PROJECT_BINARY_DIR}/app")
add_dependencies(trirender_bench trirender)
