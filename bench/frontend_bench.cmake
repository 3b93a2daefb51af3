# The baseline inside the mel benchmark calls FFTW itself.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_FFTW REQUIRED IMPORTED_TARGET fftw3)
target_link_libraries(${BENCH_TARGET} PRIVATE PkgConfig::BENCH_FFTW)
