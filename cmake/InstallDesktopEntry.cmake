# Run by `cmake --install`: writes the desktop entry with the installed program's absolute path and
# makes it the handler of "tolva:" links. A registration that fails, or did not take, and an entry
# that xdg-open will not find are reported with the command that mends them; the install stands.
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

# A path as a shell word, for the commands the warnings give.
function(tolva_shell_word out path)
  if(path MATCHES "^[A-Za-z0-9/._+,:@=-]+$")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    string(REPLACE "'" "'\\''" quoted "${path}")
    set(${out} "'${quoted}'" PARENT_SCOPE)
  endif()
endfunction()

# Runs a registration tool when the machine has it; what it says when it fails, or is missing, is
# reported at `level`. `ran` is the tool's path when it ran and succeeded, empty otherwise.
function(tolva_register ran tool missing_level missing_text)
  set(${ran} "" PARENT_SCOPE)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(${missing_level} "${tool} not found: ${missing_text}")
    return()
  endif()
  execute_process(COMMAND "${found_${tool}}" ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(WARNING "${tool} ${ARGN} failed (${result}): ${error}")
    return()
  endif()
  set(${ran} "${found_${tool}}" PARENT_SCOPE)
endfunction()

set(register_command "xdg-mime default tolva.desktop x-scheme-handler/tolva")
tolva_register(cache_made update-desktop-database STATUS "the entry is found without its cache" "${applications}")
tolva_register(xdg_mime xdg-mime WARNING "tolva: links are not registered (install xdg-utils)"
               default tolva.desktop x-scheme-handler/tolva)
if(NOT xdg_mime)
  return()
endif()

# The folders xdg-open looks in, as xdg-utils reads them: an empty variable counts as unset.
function(tolva_xdg_folder out variable fallback)
  set(${out} "$ENV{${variable}}" PARENT_SCOPE)
  if("$ENV{${variable}}" STREQUAL "")
    set(${out} "${fallback}" PARENT_SCOPE)
  endif()
endfunction()
tolva_xdg_folder(config_home XDG_CONFIG_HOME "$ENV{HOME}/.config")
tolva_xdg_folder(data_home XDG_DATA_HOME "$ENV{HOME}/.local/share")
tolva_xdg_folder(data_dirs XDG_DATA_DIRS "/usr/local/share:/usr/share")

# xdg-open takes the first tolva.desktop in the applications folders of the XDG data folders.
set(entry "${applications}/tolva.desktop")
get_filename_component(entry_real "${entry}" REALPATH)
set(opened "")
string(REPLACE ":" ";" searched "${data_home}:${data_dirs}")
foreach(dir IN LISTS searched)
  if(opened STREQUAL "" AND NOT dir STREQUAL "" AND EXISTS "${dir}/applications/tolva.desktop")
    get_filename_component(opened "${dir}/applications/tolva.desktop" REALPATH)
  endif()
endforeach()
if(NOT opened STREQUAL entry_real)
  if(opened STREQUAL "")
    set(problem "xdg-open will not find ${entry}, so tolva: links do nothing: ${TOLVA_DATADIR_FULL} is not among")
  else()
    set(problem "xdg-open will open ${opened} for tolva: links, not ${entry}: its folder comes first among")
  endif()
  tolva_shell_word(entry_word "${entry}")
  tolva_shell_word(own_word "${data_home}/applications")
  message(WARNING "${problem} the XDG data folders (${data_home}, and XDG_DATA_DIRS ${data_dirs}). "
    "Install with --prefix ~/.local, or link this entry into your own folder:\n"
    "  mkdir -p ${own_word} && ln -sf ${entry_word} ${own_word}/tolva.desktop")
endif()

# xdg-mime exits 0 even when it could not write mimeapps.list: the registration is read back. The
# query alone does not tell, since it falls back to any entry that lists the scheme.
set(mimeapps "${config_home}/mimeapps.list")
set(took FALSE)
if(EXISTS "${mimeapps}" AND NOT IS_DIRECTORY "${mimeapps}")
  file(STRINGS "${mimeapps}" lines)
  set(section "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[(.*)\\]")
      set(section "${CMAKE_MATCH_1}")
    elseif(section STREQUAL "Default Applications" AND line MATCHES "^x-scheme-handler/tolva=([^;]*)")
      if(CMAKE_MATCH_1 STREQUAL "tolva.desktop")
        set(took TRUE)
      endif()
      break()
    endif()
  endforeach()
endif()
if(NOT took)
  tolva_shell_word(config_word "${config_home}")
  if(EXISTS "${config_home}" AND NOT IS_DIRECTORY "${config_home}")
    set(reason "${config_home} is a file, not a folder")
    set(mend "Move it aside, then register again:\n  mv ${config_word} ${config_word}.old && ${register_command}")
  else()
    set(reason "xdg-mime could not write it")
    set(mend "Make ${config_word} a folder you can write to, then register again:\n  ${register_command}")
  endif()
  message(WARNING "tolva: links are not registered: ${mimeapps} does not name tolva.desktop for them "
    "(${reason}). ${mend}")
  return()
endif()

# What xdg-open will start, asked with the entry's folder among the data folders (its absence is
# reported above).
set(query_env "XDG_DATA_DIRS=${data_dirs}")
if(opened STREQUAL "")
  set(query_env "XDG_DATA_DIRS=${TOLVA_DATADIR_FULL}:${data_dirs}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "${query_env}" "${xdg_mime}" query default x-scheme-handler/tolva
  OUTPUT_VARIABLE handler OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT handler STREQUAL "tolva.desktop")
  message(WARNING "tolva: links do not reach Tolva: `xdg-mime query default x-scheme-handler/tolva` names "
    "\"${handler}\", not tolva.desktop. Register again:\n  ${register_command}")
endif()
