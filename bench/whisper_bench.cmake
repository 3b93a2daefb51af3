# The legacy twin of the benchmark's model is written with the loader tests' legacy file builder.
target_include_directories(${BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
