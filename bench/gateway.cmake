# Two quorvel-gateway processes over the simulated cable, with their applications (about two
# minutes in all: build/bench/gateway_bench). One benchmark at a time:
#   one-way goodput, 100 Mbit/s and 1 Gbit/s, as a fraction of the line rate:
#     build/bench/gateway_bench --benchmark_filter='BM_GatewayGoodput/rate:[1-9]'
#   both directions at once, 65000-byte datagrams, persistence off and on:
#     build/bench/gateway_bench --benchmark_filter=BM_GatewayDuplex
#   latency, median and 99th percentile, idle pair and half the line rate:
#     build/bench/gateway_bench --benchmark_filter=BM_GatewayLatency
#   overload, 1400 B paced and then offered at ten times the line, persistence off and on:
#     build/bench/gateway_bench --benchmark_filter=BM_GatewayOverload
#   headroom, goodput on an uncapped cable:
#     build/bench/gateway_bench --benchmark_filter=BM_GatewayGoodput/rate:0/
#   the simulator's own ceiling, raw frames between two processes without the gateway:
#     build/bench/drivers_bench --benchmark_filter=BM_SocketCableCeiling
if(TARGET quorvel_e2e)
  add_executable(gateway_bench ${CMAKE_CURRENT_LIST_DIR}/gateway_bench.cpp)
  target_link_libraries(gateway_bench PRIVATE quorvel_e2e benchmark::benchmark)
endif()
