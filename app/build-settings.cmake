# Runs with every build of the program: a build tree's program reads
# adjust.dat beside itself, and its first run should work as the package's
# does. When that file is missing, it is made from the settings the package
# installs as /etc/adjust/adjust.dat (SOURCE), under a heading that says what
# this copy is. A file that is there is never touched: it may hold what
# 設定保存 saved. The program's built-in defaults stay as they are.
#
#   cmake -DSOURCE=data/adjust.dat -DTARGET=build/app/adjust.dat -P build-settings.cmake
if(EXISTS "${TARGET}" OR IS_SYMLINK "${TARGET}")
  return()
endif()
file(READ "${SOURCE}" _text)
# The administrator's heading is not true here; what follows it (why these
# settings work, and the proxy lines) is.
string(FIND "${_text}" "; What works today" _at)
if(_at GREATER_EQUAL 0)
  string(SUBSTRING "${_text}" ${_at} -1 _text)
endif()
# A bracket argument, since a ';' in a quoted one would split it as a list.
set(_heading [=[
; adjust: the settings of the program of this build tree, beside it. The
; build made this file from data/adjust.dat (the settings the Debian
; package installs) because there was none, and never replaces it: the
; button 設定保存 rewrites it. `make clean` deletes it with the build tree.
; The keys are described in adjust(1).
;
]=])
string(CONCAT _text "${_heading}" "${_text}")
# Written whole under another name first: a build stopped halfway leaves no
# half-written settings file behind.
file(WRITE "${TARGET}.new" "${_text}")
file(RENAME "${TARGET}.new" "${TARGET}")
