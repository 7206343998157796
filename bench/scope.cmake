# kavrix-scope's drawing figures (bench/scope_bench.sh runs them).
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(kavrix_scope_bench scope_bench.cpp)
target_link_libraries(kavrix_scope_bench PRIVATE kavrix_scope_ui)
