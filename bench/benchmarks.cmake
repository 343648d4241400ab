brimlow_bench(hashing_bench LIBS brimlow_scanner)
if(TARGET brimlow_fake_child)
  brimlow_bench(supervisor_relay_bench LIBS brimlow_supervisor)
  add_dependencies(supervisor_relay_bench brimlow_fake_child)
  target_compile_definitions(supervisor_relay_bench PRIVATE
    BRIMLOW_FAKE_CHILD="$<TARGET_FILE:brimlow_fake_child>")
endif()
