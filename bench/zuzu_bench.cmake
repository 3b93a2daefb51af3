# The model is written with the family's test fixture (real filterbank and rotation table, seeded weights).
target_link_libraries(${BENCH_TARGET} PRIVATE tolva_zuzu_fixture)
