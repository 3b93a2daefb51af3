# The model is written with the family's test fixture (real front end, seeded weights).
target_link_libraries(${BENCH_TARGET} PRIVATE tolva_smart_turn_fixture)
