# Run by `cmake --install`: writes the desktop entry with the installed program's absolute path and
# makes it the handler of "tolva:" links. A registration that fails is reported; the install stands.
# Set by the install rule: TOLVA_DESKTOP_TEMPLATE, TOLVA_BINDIR, TOLVA_DATADIR (relative to the
# prefix, or absolute).
foreach(dir TOLVA_BINDIR TOLVA_DATADIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(${dir}_FULL "${${dir}}")
  else()
    set(${dir}_FULL "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(applications "${TOLVA_DATADIR_FULL}/applications")

# Exec's quoting, only where the path needs it (xdg-open's own reading of Exec takes a plain path
# and no quotes): in double quotes with " ` $ \ escaped, then the entry's own escapes (\ doubled)
# and field codes (% doubled).
set(program "${TOLVA_BINDIR_FULL}/tolva_app")
if(program MATCHES "^[A-Za-z0-9/._+,:@=-]+$")
  set(exec "${program}")
else()
  string(REPLACE "\\" "\\\\" quoted "${program}")
  foreach(special "\"" "`" "$")
    string(REPLACE "${special}" "\\${special}" quoted "${quoted}")
  endforeach()
  string(REPLACE "\\" "\\\\" exec "\"${quoted}\"")
  string(REPLACE "%" "%%" exec "${exec}")
endif()

file(READ "${TOLVA_DESKTOP_TEMPLATE}" entry)
string(REPLACE "\nExec=tolva_app %u\n" "\nExec=${exec} %u\n" entry "${entry}")
message(STATUS "Installing: $ENV{DESTDIR}${applications}/tolva.desktop")
file(WRITE "$ENV{DESTDIR}${applications}/tolva.desktop" "${entry}")

# A staged install (a package being built) registers nothing on this machine.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()

# Runs a registration tool when the machine has it; what it says when it fails, or is missing, is
# reported at `level`.
function(tolva_register tool missing_level missing_text)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(${missing_level} "${tool} not found: ${missing_text}")
    return()
  endif()
  execute_process(COMMAND "${found_${tool}}" ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(WARNING "${tool} ${ARGN} failed (${result}): ${error}")
  endif()
endfunction()

tolva_register(update-desktop-database STATUS "the entry is found without its cache" "${applications}")
tolva_register(xdg-mime WARNING "tolva: links are not registered (install xdg-utils)"
               default tolva.desktop x-scheme-handler/tolva)
