# Where the two speech models of the catalogue come from. The program downloads nothing itself; a
# downloader reads these addresses, digests and sizes. The defaults are placeholders (an origin that
# cannot resolve, zero revisions and digests): set the published repositories, their pinned
# revisions and the files' SHA-256 digests together, for example
#   -DTOLVA_MODEL_HUB_ORIGIN=https://huggingface.co -DTOLVA_COHERE_REPOSITORY=… -DTOLVA_COHERE_REVISION=…
set(TOLVA_ZERO_REVISION 0000000000000000000000000000000000000000)
set(TOLVA_ZERO_DIGEST 0000000000000000000000000000000000000000000000000000000000000000)
set(TOLVA_MODEL_HUB_ORIGIN "https://model-hub.invalid" CACHE STRING "Model hub origin, without a trailing /")
set(TOLVA_COHERE_REPOSITORY "tolva/cohere-transcribe-2.0-nano-q8" CACHE STRING "Repository id of the Cohere nano model")
set(TOLVA_COHERE_REVISION ${TOLVA_ZERO_REVISION} CACHE STRING "Pinned revision (40 hex digits) of the Cohere nano repository")
set(TOLVA_COHERE_MODEL_SHA256 ${TOLVA_ZERO_DIGEST} CACHE STRING "SHA-256 of cohere-transcribe-2.0-nano-Q8_0.gguf")
set(TOLVA_PARAKEET_REPOSITORY "tolva/parakeet-tdt-0.6b-v3-int8" CACHE STRING "Repository id of the Parakeet V3 model")
set(TOLVA_PARAKEET_REVISION ${TOLVA_ZERO_REVISION} CACHE STRING "Pinned revision (40 hex digits) of the Parakeet V3 repository")
set(TOLVA_PARAKEET_CONFIG_SHA256 ${TOLVA_ZERO_DIGEST} CACHE STRING "SHA-256 of Parakeet's config.json")
set(TOLVA_PARAKEET_VOCAB_SHA256 ${TOLVA_ZERO_DIGEST} CACHE STRING "SHA-256 of Parakeet's vocab.txt")
set(TOLVA_PARAKEET_PREPROCESSOR_SHA256 ${TOLVA_ZERO_DIGEST} CACHE STRING "SHA-256 of Parakeet's nemo128.onnx")
set(TOLVA_PARAKEET_DECODER_SHA256 ${TOLVA_ZERO_DIGEST} CACHE STRING "SHA-256 of Parakeet's decoder_joint-model.int8.onnx")
set(TOLVA_PARAKEET_ENCODER_SHA256 ${TOLVA_ZERO_DIGEST} CACHE STRING "SHA-256 of Parakeet's encoder-model.int8.onnx")

foreach(revision TOLVA_COHERE_REVISION TOLVA_PARAKEET_REVISION)
  if(NOT ${revision} MATCHES "^[0-9a-f]+$" OR NOT ${revision} MATCHES "^(........................................)$")
    message(FATAL_ERROR "${revision} must be 40 lower-case hexadecimal digits")
  endif()
endforeach()
foreach(digest TOLVA_COHERE_MODEL_SHA256 TOLVA_PARAKEET_CONFIG_SHA256 TOLVA_PARAKEET_VOCAB_SHA256
    TOLVA_PARAKEET_PREPROCESSOR_SHA256 TOLVA_PARAKEET_DECODER_SHA256 TOLVA_PARAKEET_ENCODER_SHA256)
  string(LENGTH "${${digest}}" length)
  if(NOT ${digest} MATCHES "^[0-9a-f]+$" OR NOT length EQUAL 64)
    message(FATAL_ERROR "${digest} must be 64 lower-case hexadecimal digits")
  endif()
endforeach()
string(REGEX REPLACE "/+$" "" TOLVA_MODEL_HUB_ORIGIN_TRIMMED "${TOLVA_MODEL_HUB_ORIGIN}")

set(TOLVA_MODEL_CATALOGUE_DIR ${CMAKE_CURRENT_BINARY_DIR}/model-catalogue)
configure_file(${CMAKE_CURRENT_LIST_DIR}/model_catalogue_config.h.in
  ${TOLVA_MODEL_CATALOGUE_DIR}/model_catalogue_config.h @ONLY)
