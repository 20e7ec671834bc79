# Link frame codec and session pair throughput, on one core:
#   build/bench/transport_bench
add_executable(transport_bench ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cpp)
target_link_libraries(transport_bench PRIVATE quorvel_transport benchmark::benchmark)
