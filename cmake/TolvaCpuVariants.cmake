# ggml's CPU backend as modules chosen at run time: the engine scans the folder of ggml's library
# (installed, lib/tolva/), then the program's own (the build tree's), and loads the variant that
# scores best on the machine it runs on.
#
# ggml declares every x86-64 variant it knows and makes its registry library depend on all of them;
# building them all costs more than the rest of the engine. Only the feature levels that x86-64
# machines of the last decade have are built in full: AVX2 (the floor this program needs), AVX-512,
# AVX-512 with VNNI, AVX-512 with VNNI and BF16, and AVX-VNNI. ggml's kernels use nothing of VBMI, so
# the levels without it serve the machines that have it as well. The other variants keep only ggml's
# feature probe, without kernels, in a folder that nothing scans; the tests take them for variants a
# machine cannot run.
#
# TOLVA_GGML_CPU_VARIANTS: "all" (the five), "host" (only the best of the five this machine runs, for
# builds that only run here, such as CI), or a list of ggml's names (AVX2's always joins).

# Name, then the /proc/cpuinfo flags it needs beyond AVX2's, best first (ggml's own ranking).
set(tolva_cpu_levels
  "cooperlake:avx512f,avx512cd,avx512vl,avx512dq,avx512bw,avx512_vnni,avx512_bf16"
  "cascadelake:avx512f,avx512cd,avx512vl,avx512dq,avx512bw,avx512_vnni"
  "skylakex:avx512f,avx512cd,avx512vl,avx512dq,avx512bw"
  "alderlake:avx_vnni"
  "haswell:")
set(tolva_cpu_all)
foreach(level ${tolva_cpu_levels})
  string(REGEX REPLACE ":.*" "" name "${level}")
  list(APPEND tolva_cpu_all ${name})
endforeach()

if(TOLVA_GGML_CPU_VARIANTS STREQUAL "all")
  set(tolva_cpu_wanted ${tolva_cpu_all})
elseif(TOLVA_GGML_CPU_VARIANTS STREQUAL "host")
  set(tolva_cpu_wanted)
  set(host_flags "")
  if(EXISTS /proc/cpuinfo)
    file(STRINGS /proc/cpuinfo host_flag_lines REGEX "^flags" LIMIT_COUNT 1)
    string(REGEX REPLACE "^flags[ \t]*:[ \t]*" "" host_flags "${host_flag_lines}")
    string(REPLACE " " ";" host_flags "${host_flags}")
  endif()
  foreach(level ${tolva_cpu_levels})
    string(REGEX REPLACE ":.*" "" name "${level}")
    string(REGEX REPLACE "^[^:]*:" "" needs "${level}")
    string(REPLACE "," ";" needs "${needs}")
    set(runs ON)
    foreach(flag avx2 fma f16c bmi2 ${needs})
      if(NOT flag IN_LIST host_flags)
        set(runs OFF)
      endif()
    endforeach()
    if(runs)
      list(APPEND tolva_cpu_wanted ${name})
      break()
    endif()
  endforeach()
  if(NOT tolva_cpu_wanted)
    message(FATAL_ERROR "TOLVA_GGML_CPU_VARIANTS=host: this machine runs none of ${tolva_cpu_all} (AVX2 is the least)")
  endif()
else()
  # The AVX2 kernels are the floor every supported machine runs: a build for other machines has them.
  set(tolva_cpu_wanted haswell ${TOLVA_GGML_CPU_VARIANTS})
endif()
list(REMOVE_DUPLICATES tolva_cpu_wanted)

get_property(tolva_ggml_src_targets DIRECTORY "${TOLVA_GGML_DIR}/src" PROPERTY BUILDSYSTEM_TARGETS)
set(tolva_cpu_known)
foreach(target ${tolva_ggml_src_targets})
  if(NOT target MATCHES "-feats$" AND target MATCHES "^ggml-cpu-(.+)$")
    list(APPEND tolva_cpu_known ${CMAKE_MATCH_1})
  endif()
endforeach()
foreach(name ${tolva_cpu_wanted})
  if(NOT name IN_LIST tolva_cpu_known)
    message(FATAL_ERROR "TOLVA_GGML_CPU_VARIANTS: ggml has no CPU variant named '${name}' (it has: ${tolva_cpu_known})")
  endif()
endforeach()

# Where the engine finds the modules in the build tree: beside the worker and the desktop program.
set(TOLVA_GGML_MODULE_DIR "${PROJECT_BINARY_DIR}/src")
set(TOLVA_GGML_PROBE_DIR "${PROJECT_BINARY_DIR}/ggml/cpu-probes")
set(TOLVA_GGML_CPU_MODULES)
set(TOLVA_GGML_CPU_PROBES)
foreach(name ${tolva_cpu_known})
  if(name IN_LIST tolva_cpu_wanted)
    set_target_properties(ggml-cpu-${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${TOLVA_GGML_MODULE_DIR}")
    list(APPEND TOLVA_GGML_CPU_MODULES ${name})
  else()
    # Its feature probe (the score ggml ranks variants by) is all that is left of it.
    set_property(TARGET ggml-cpu-${name} PROPERTY SOURCES "")
    # A full module of it left by an earlier configuration would still be scanned.
    file(REMOVE "${TOLVA_GGML_MODULE_DIR}/libggml-cpu-${name}.so")
    set_target_properties(ggml-cpu-${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${TOLVA_GGML_PROBE_DIR}")
    list(APPEND TOLVA_GGML_CPU_PROBES ${name})
  endif()
endforeach()
message(STATUS "ggml CPU variants: ${TOLVA_GGML_CPU_MODULES} (probes only: ${TOLVA_GGML_CPU_PROBES})")

# Every module the engine may load, and the libraries they and the engine share, for the install.
set(TOLVA_GGML_RUNTIME_TARGETS ggml ggml-base)
foreach(name ${TOLVA_GGML_CPU_MODULES})
  list(APPEND TOLVA_GGML_RUNTIME_TARGETS ggml-cpu-${name})
endforeach()
if(TARGET ggml-blas)
  set_target_properties(ggml-blas PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${TOLVA_GGML_MODULE_DIR}")
  list(APPEND TOLVA_GGML_RUNTIME_TARGETS ggml-blas)
endif()
