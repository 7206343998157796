# The soak program and the latency benchmarks (included from bench/CMakeLists.txt).
find_package(CLI11 REQUIRED)

# kavrix_soak: 200 kSPS through the library and kavrix-simd, every conversion
# checked. Run by hand for 60 s; CI runs the short forms below.
add_executable(kavrix_soak soak_main.cpp soak_boards.cpp)
target_include_directories(kavrix_soak PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/SW/DLL/include)
target_link_libraries(kavrix_soak PRIVATE kavrix_bench_support CLI11::CLI11 ${CMAKE_DL_LIBS})
target_compile_definitions(kavrix_soak PRIVATE KAVRIX_LIBRARY_PATH="$<TARGET_FILE:KavrixIO>")
add_dependencies(kavrix_soak KavrixIO)
add_test(NAME soak.NoLossAt200kSps COMMAND kavrix_soak --seconds 3)
add_test(NAME soak.OverflowAtTheDialogsPaceIsCounted
  COMMAND kavrix_soak --seconds 3 --period-ms 500 --fifo-bytes 1048576 --expect-overflow)
set_tests_properties(soak.NoLossAt200kSps soak.OverflowAtTheDialogsPaceIsCounted PROPERTIES TIMEOUT 120)

# Command round trip and plug-in-to-callback latencies, median and p99, each
# against its raw baseline in the same run.
kavrix_add_bench(kavrix_bench_latency SOURCES latency_bench.cpp LIBS kavrix_bench_support ${CMAKE_DL_LIBS})
target_include_directories(kavrix_bench_latency PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/SW/DLL/include)
target_compile_definitions(kavrix_bench_latency PRIVATE KAVRIX_LIBRARY_PATH="$<TARGET_FILE:KavrixIO>")
add_dependencies(kavrix_bench_latency KavrixIO)

# kavrix_sample_age: each conversion's age when Kavrix_ReadFIFORunWait hands
# it over, and the CPU it costs (figures in bench/README.md).
add_executable(kavrix_sample_age sample_age.cpp)
target_include_directories(kavrix_sample_age PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/SW/DLL/include)
target_link_libraries(kavrix_sample_age PRIVATE kavrix_bench_support CLI11::CLI11 ${CMAKE_DL_LIBS})
target_compile_definitions(kavrix_sample_age PRIVATE KAVRIX_LIBRARY_PATH="$<TARGET_FILE:KavrixIO>")
add_dependencies(kavrix_sample_age KavrixIO)
