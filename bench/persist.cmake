# Save and load of a snapshot at its 40 MiB limit: time, file size and the heap it needs.
add_executable(persist_bench ${CMAKE_CURRENT_LIST_DIR}/persist.cpp)
target_link_libraries(persist_bench PRIVATE quorvel_transport quorvel_heap_probe
                      benchmark::benchmark)
