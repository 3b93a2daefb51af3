# The engine's Unicode tables are generated from the UCD files that scripts/setup fetches; never
# committed. Grapheme clusters follow Unicode 16.0, everything else 15.1.
set(TRANSCRIBE_UCD_15_1_DIR "${TOLVA_DEPS_DIR}/ucd-15.1.0")
set(TRANSCRIBE_UCD_16_0_DIR "${TOLVA_DEPS_DIR}/ucd-16.0.0")
foreach(ucd_dir ${TRANSCRIBE_UCD_15_1_DIR} ${TRANSCRIBE_UCD_16_0_DIR})
  if(NOT EXISTS "${ucd_dir}/.complete")
    message(FATAL_ERROR "UCD not found in ${ucd_dir}: run scripts/setup first")
  endif()
endforeach()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TRANSCRIBE_UNICODE_TABLES_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/unicode_tables.cpp)
add_custom_command(OUTPUT ${TRANSCRIBE_UNICODE_TABLES_CPP}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/src/blocks/gen_unicode_tables.py
          ${TRANSCRIBE_UCD_15_1_DIR} ${TRANSCRIBE_UCD_16_0_DIR} ${TRANSCRIBE_UNICODE_TABLES_CPP}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/blocks/gen_unicode_tables.py
          ${TRANSCRIBE_UCD_15_1_DIR}/UnicodeData.json
          ${TRANSCRIBE_UCD_15_1_DIR}/CaseFolding.json
          ${TRANSCRIBE_UCD_15_1_DIR}/DerivedNormalizationProps.json
          ${TRANSCRIBE_UCD_15_1_DIR}/PropList.json
          ${TRANSCRIBE_UCD_15_1_DIR}/extracted/DerivedGeneralCategory.json
          ${TRANSCRIBE_UCD_16_0_DIR}/auxiliary/GraphemeBreakProperty.json
          ${TRANSCRIBE_UCD_16_0_DIR}/emoji/emoji-data.json
          ${TRANSCRIBE_UCD_16_0_DIR}/DerivedCoreProperties.json
  COMMENT "Generating the Unicode tables"
  VERBATIM)
target_sources(transcribe PRIVATE ${TRANSCRIBE_UNICODE_TABLES_CPP})
