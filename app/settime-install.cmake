# Runs at install time, twice. With ADJUST_SETTIME_STEP "before", ahead of
# the copy, it removes an earlier helper, so that the copy always makes a fresh
# file: CMake leaves a file it finds up to date alone, with whatever capability
# an earlier install gave it. Otherwise it runs right after adjust-settime has
# been copied with mode 0700. Who may step the clock is the administrator's
# explicit choice, since whoever may run the helper once it holds cap_sys_time
# can set the clock to any time:
#
# - no group named (the default): the helper is left without a capability,
#   mode 0755 (it then only reports that it may not set the clock), and the
#   commands that enable it are printed: for a per-user install (not as
#   root), to make it the user's alone and grant it; else for one group.
#   A capability still on the file (the earlier helper could not be
#   removed) is taken off before the mode is opened, and the install fails
#   if that cannot be done;
# - ADJUST_SETTIME_GROUP named: the helper becomes root:GROUP mode 0750, and
#   only then gets cap_sys_time. Owner and group are set first, since changing
#   them drops capabilities; the capability comes last, so that no moment
#   exists in which a file holding it is open to others.
#
# What cannot be done with the rights of the installing user (or is left to a
# package, with DESTDIR) is printed as the commands to run as root, in order.
#
# What must stay true: no path through this script leaves a file that holds a
# capability and that accounts other than root and the group may run.
#
# Inputs: ADJUST_SETTIME_BINDIR (relative to the prefix, or absolute),
# ADJUST_SETTIME_GROUP (empty: no capability) and ADJUST_SETTIME_STEP.

if(IS_ABSOLUTE "${ADJUST_SETTIME_BINDIR}")
  set(_final "${ADJUST_SETTIME_BINDIR}/adjust-settime")
else()
  set(_final "${CMAKE_INSTALL_PREFIX}/${ADJUST_SETTIME_BINDIR}/adjust-settime")
endif()
set(_file "$ENV{DESTDIR}${_final}")

if(ADJUST_SETTIME_STEP STREQUAL "before")
  # A failure to remove it is caught after the copy, where it matters.
  file(REMOVE "${_file}")
  return()
endif()

# Words as a shell reads them back.
function(_adjust_shell_word text out)
  if(NOT text MATCHES "^[A-Za-z0-9/._+,:-]+$")
    string(REPLACE "'" "'\\''" text "${text}")
    set(text "'${text}'")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
_adjust_shell_word("${_final}" _word)

function(_adjust_run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
  if(_rc EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    string(STRIP "${_err}" _err)
    message(STATUS "adjust-settime: ${ARGN} failed: ${_err}")
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The capabilities `file` holds as getcap lists them ("" for none), in `out`;
# `known` is false when that cannot be told (no getcap).
function(_adjust_capabilities file out known)
  find_program(_getcap getcap PATHS /usr/sbin /sbin NO_CACHE)
  if(NOT _getcap)
    set(${known} FALSE PARENT_SCOPE)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND "${_getcap}" "${file}" OUTPUT_VARIABLE _held ERROR_QUIET)
  string(STRIP "${_held}" _held)
  set(${known} TRUE PARENT_SCOPE)
  set(${out} "${_held}" PARENT_SCOPE)
endfunction()

# The recipe that grants the helper its right, the same commands as the
# failure line of the window (clock/grantadvice.h), the README and the
# manual page. A per-user install's helper belongs to the user: make it theirs
# alone, then grant it. A system install's (root's, or a package's) goes to a
# group, with owner, group and mode set before the capability.
execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
function(_adjust_group_recipe group out)
  set(${out}
    "groupadd -f --system ${group}"
    "usermod -aG ${group} USER   # each user allowed to set the clock (they log in again)"
    "chown root:${group} ${_word}"
    "chmod 0750 ${_word}"
    "setcap cap_sys_time+ep ${_word}" PARENT_SCOPE)
endfunction()

if(NOT ADJUST_SETTIME_GROUP)
  # Runnable by all, and harmless so only without any capability: a chmod
  # keeps capabilities, so one left on the file is removed first, while the
  # file is still closed to others.
  _adjust_capabilities("${_file}" _held _known)
  if(_held)
    find_program(_setcap setcap PATHS /usr/sbin /sbin NO_CACHE)
    if(_setcap)
      _adjust_run(_removed "${_setcap}" -r "${_file}")
    endif()
    _adjust_capabilities("${_file}" _held _known)
    if(_held)
      message(FATAL_ERROR
        "adjust-settime still holds a capability (${_held}) and is not opened to everyone. "
        "Whoever may run it can set the clock to any time. As root:\n"
        "    setcap -r ${_word}\n"
        "and install again.")
    endif()
  elseif(NOT _known)
    message(STATUS "adjust-settime: getcap not found (Debian package libcap2-bin); the helper "
                   "was copied afresh, which leaves it without a capability")
  endif()
  file(CHMOD "${_file}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(_risk "adjust-settime is installed without the right to set the clock. Whoever may run it "
            "once it has that right can set the clock to any time")
  if("$ENV{DESTDIR}" STREQUAL "" AND NOT _uid STREQUAL "0")
    message(NOTICE
      ${_risk} ". To let it set the clock for you alone, make it yours only, then grant it (the "
      "second command as root):\n"
      "    chmod 0700 ${_word}\n"
      "    sudo setcap cap_sys_time+ep ${_word}")
  else()
    _adjust_group_recipe(timeadj _recipe)
    list(JOIN _recipe "\n    " _lines)
    message(NOTICE
      ${_risk} ", so give it to one group only. As root:\n    ${_lines}\n"
      "or configure with -DADJUST_SETTIME_GROUP=timeadj and install again as root.")
  endif()
  return()
endif()

_adjust_shell_word("${ADJUST_SETTIME_GROUP}" _group)
_adjust_group_recipe("${_group}" _commands)
set(_done FALSE)
if("$ENV{DESTDIR}" STREQUAL "")
  # Each step only when the one before it succeeded: the capability never
  # goes to a file whose owner, group or mode is not yet the one meant.
  _adjust_run(_done chown -- "root:${ADJUST_SETTIME_GROUP}" "${_file}")
  if(_done)
    _adjust_run(_done chmod -- 0750 "${_file}")
  endif()
  if(_done)
    find_program(_setcap setcap PATHS /usr/sbin /sbin NO_CACHE)
    if(_setcap)
      _adjust_run(_done "${_setcap}" cap_sys_time+ep "${_file}")
    else()
      message(STATUS "adjust-settime: setcap not found (Debian package libcap2-bin)")
      set(_done FALSE)
    endif()
  endif()
endif()
# A staged install for a package leaves owner, group and capability to the
# package's own install scripts, on the target machine.
if(_done)
  message(STATUS "adjust-settime: root:${ADJUST_SETTIME_GROUP} 0750, cap_sys_time set on ${_final}")
else()
  list(JOIN _commands "\n    " _lines)
  message(NOTICE "adjust-settime cannot set the clock yet. Run as root:\n    ${_lines}")
endif()
