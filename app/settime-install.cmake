# Runs at install time, right after adjust-settime has been copied: gives it
# the group named at configure time (mode 0750 was set by the copy) and the
# file capability cap_sys_time. What cannot be done with the rights of the
# installing user is printed as the commands to run as root, in order: chgrp
# first, since changing a file's owner or group drops its capabilities.
#
# Inputs: ADJUST_SETTIME_BINDIR (relative to the prefix, or absolute) and
# ADJUST_SETTIME_GROUP (empty: no group change).

if(IS_ABSOLUTE "${ADJUST_SETTIME_BINDIR}")
  set(_final "${ADJUST_SETTIME_BINDIR}/adjust-settime")
else()
  set(_final "${CMAKE_INSTALL_PREFIX}/${ADJUST_SETTIME_BINDIR}/adjust-settime")
endif()
set(_file "$ENV{DESTDIR}${_final}")

# The path as a shell reads it back.
set(_word "${_final}")
if(NOT _word MATCHES "^[A-Za-z0-9/._+,:-]+$")
  string(REPLACE "'" "'\\''" _word "${_word}")
  set(_word "'${_word}'")
endif()

set(_todo "")
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  # A staged install for a package: groups and capabilities belong to the
  # package's own install scripts, on the target machine.
  if(ADJUST_SETTIME_GROUP)
    list(APPEND _todo "chgrp ${ADJUST_SETTIME_GROUP} ${_word}")
  endif()
  list(APPEND _todo "setcap cap_sys_time+ep ${_word}")
else()
  set(_group_done TRUE)
  if(ADJUST_SETTIME_GROUP)
    execute_process(COMMAND chgrp -- "${ADJUST_SETTIME_GROUP}" "${_file}"
                    RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
    if(NOT _rc EQUAL 0)
      set(_group_done FALSE)
      string(STRIP "${_err}" _err)
      message(STATUS "adjust-settime: chgrp ${ADJUST_SETTIME_GROUP} failed: ${_err}")
      list(APPEND _todo "chgrp ${ADJUST_SETTIME_GROUP} ${_word}")
    endif()
  endif()
  find_program(_setcap setcap PATHS /usr/sbin /sbin NO_CACHE)
  set(_cap_done FALSE)
  if(_group_done AND _setcap)
    execute_process(COMMAND "${_setcap}" cap_sys_time+ep "${_file}"
                    RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
    if(_rc EQUAL 0)
      set(_cap_done TRUE)
      message(STATUS "adjust-settime: cap_sys_time set on ${_final}")
    endif()
  endif()
  if(NOT _cap_done)
    list(APPEND _todo "setcap cap_sys_time+ep ${_word}")
  endif()
  if(NOT _setcap)
    message(STATUS "adjust-settime: setcap not found (Debian package libcap2-bin)")
  endif()
endif()

if(_todo)
  list(JOIN _todo "\n    " _commands)
  message(NOTICE "adjust-settime cannot set the clock yet. Run as root:\n    ${_commands}")
endif()
