# Goodput of one-way UDP traffic through two quorvel-gateway processes over the simulated
# cable (100 Mbit/s and 1 Gbit/s), as a fraction of the line rate:
#   build/bench/gateway_bench
if(TARGET quorvel_e2e)
  add_executable(gateway_bench ${CMAKE_CURRENT_LIST_DIR}/gateway_bench.cpp)
  target_link_libraries(gateway_bench PRIVATE quorvel_e2e benchmark::benchmark)
endif()
