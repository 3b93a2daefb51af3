# The real v6.2 weights converted at build time, and the LibriVox clips of pocketsphinx-testdata.
add_dependencies(${BENCH_TARGET} silero_vad_models)
target_compile_definitions(${BENCH_TARGET} PRIVATE TOLVA_SILERO_VAD_GGUF="${TOLVA_SILERO_VAD_GGUF}"
  TOLVA_LIBRIVOX_DIR="/usr/share/pocketsphinx/test/data/librivox")
