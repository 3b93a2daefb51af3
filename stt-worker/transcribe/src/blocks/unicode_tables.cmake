# Unicode tables are generated from the UCD files that scripts/setup fetches; never committed.
set(TRANSCRIBE_UCD_15_1_DIR "${TOLVA_DEPS_DIR}/ucd-15.1.0")
if(NOT EXISTS "${TRANSCRIBE_UCD_15_1_DIR}/.complete")
  message(FATAL_ERROR "UCD 15.1 not found in ${TRANSCRIBE_UCD_15_1_DIR}: run scripts/setup first")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TRANSCRIBE_UNICODE_FLAGS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/unicode_flags_data.cpp)
add_custom_command(OUTPUT ${TRANSCRIBE_UNICODE_FLAGS_CPP}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/src/blocks/gen_unicode_flags.py
          ${TRANSCRIBE_UCD_15_1_DIR} ${TRANSCRIBE_UNICODE_FLAGS_CPP}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/blocks/gen_unicode_flags.py
          ${TRANSCRIBE_UCD_15_1_DIR}/extracted/DerivedGeneralCategory.json
          ${TRANSCRIBE_UCD_15_1_DIR}/PropList.json
  COMMENT "Generating Unicode 15.1 code-point classes"
  VERBATIM)
target_sources(transcribe PRIVATE ${TRANSCRIBE_UNICODE_FLAGS_CPP})

# The cohere_v2 text processor's tables: grapheme clusters on Unicode 16.0, the rest on 15.1.
set(TRANSCRIBE_UCD_16_0_DIR "${TOLVA_DEPS_DIR}/ucd-16.0.0")
if(NOT EXISTS "${TRANSCRIBE_UCD_16_0_DIR}/.complete")
  message(FATAL_ERROR "UCD 16.0 not found in ${TRANSCRIBE_UCD_16_0_DIR}: run scripts/setup first")
endif()
set(TRANSCRIBE_COHERE_V2_TABLES_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/cohere_v2_unicode_tables.cpp)
add_custom_command(OUTPUT ${TRANSCRIBE_COHERE_V2_TABLES_CPP}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/src/arch/cohere_v2/gen_tables.py
          ${TRANSCRIBE_UCD_15_1_DIR} ${TRANSCRIBE_UCD_16_0_DIR} ${TRANSCRIBE_COHERE_V2_TABLES_CPP}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/arch/cohere_v2/gen_tables.py
          ${TRANSCRIBE_UCD_15_1_DIR}/UnicodeData.json
          ${TRANSCRIBE_UCD_15_1_DIR}/CaseFolding.json
          ${TRANSCRIBE_UCD_15_1_DIR}/DerivedNormalizationProps.json
          ${TRANSCRIBE_UCD_15_1_DIR}/extracted/DerivedGeneralCategory.json
          ${TRANSCRIBE_UCD_16_0_DIR}/auxiliary/GraphemeBreakProperty.json
          ${TRANSCRIBE_UCD_16_0_DIR}/emoji/emoji-data.json
          ${TRANSCRIBE_UCD_16_0_DIR}/DerivedCoreProperties.json
  COMMENT "Generating the cohere_v2 Unicode tables"
  VERBATIM)
target_sources(transcribe PRIVATE ${TRANSCRIBE_COHERE_V2_TABLES_CPP})
