# The silero_vad model files converted at build time from the real Silero ONNX weights that
# scripts/setup fetched: the GGUF form the program carries (v6.2, models/silero_vad.gguf), the v5.1.2
# GGUF, and the .bin form of both for the load-equivalence checks.
add_executable(gguf_from_manifest ${CMAKE_CURRENT_LIST_DIR}/gguf_from_manifest.cpp)
target_link_libraries(gguf_from_manifest PRIVATE tolva_options ggml)

# Debian's interpreter: the converter needs its python3-onnx and python3-numpy.
find_program(TOLVA_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(TOLVA_SILERO_ONNX_DIR "${TOLVA_DEPS_DIR}/silero-vad")
set(TOLVA_MODELS_DIR "${CMAKE_BINARY_DIR}/models")
set(silero_convert ${CMAKE_CURRENT_LIST_DIR}/silero_vad_convert.py)
set(silero_outputs)
foreach(version 6.2 5.1.2)
  set(onnx "${TOLVA_SILERO_ONNX_DIR}/silero_vad_v${version}.onnx")
  if(NOT EXISTS "${onnx}")
    message(FATAL_ERROR "${onnx} is missing: run scripts/setup")
  endif()
  if(version STREQUAL "6.2")
    set(stem silero_vad)
    set(full_version 6.2.0)
  else()
    set(stem silero_vad_v${version})
    set(full_version ${version})
  endif()
  set(gguf "${TOLVA_MODELS_DIR}/${stem}.gguf")
  set(bin "${TOLVA_MODELS_DIR}/${stem}.bin")
  add_custom_command(OUTPUT "${gguf}" "${bin}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${TOLVA_MODELS_DIR}"
    COMMAND ${TOLVA_SYSTEM_PYTHON} ${silero_convert} --onnx "${onnx}" --version ${full_version}
      --writer $<TARGET_FILE:gguf_from_manifest> --gguf "${gguf}" --bin "${bin}"
    DEPENDS ${silero_convert} "${onnx}" gguf_from_manifest
    COMMENT "Converting the Silero v${version} weights"
    VERBATIM)
  list(APPEND silero_outputs "${gguf}" "${bin}")
endforeach()
add_custom_target(silero_vad_models ALL DEPENDS ${silero_outputs})

# What the program embeds, and where the checks and the benchmark find the converted files.
set(TOLVA_SILERO_VAD_GGUF "${TOLVA_MODELS_DIR}/silero_vad.gguf" CACHE INTERNAL "The converted Silero v6.2 GGUF")
set(TOLVA_SILERO_VAD_MODELS_DIR "${TOLVA_MODELS_DIR}" CACHE INTERNAL "The converted Silero model files")
