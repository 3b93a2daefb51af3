# The sgemm baseline inside the blocks benchmark calls OpenBLAS itself.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_OPENBLAS REQUIRED IMPORTED_TARGET openblas)
target_link_libraries(${BENCH_TARGET} PRIVATE PkgConfig::BENCH_OPENBLAS)
