# Runs at install time (included from the install code of Install.cmake): the
# link in bin/ and the desktop entry for the prefix actually used.
#
# The desktop entry names the program by its absolute path, so a prefix with a
# space, a quote or a dollar sign must not split or change it: such a path is
# written as one double-quoted argument, escaped the way desktop entries are
# read back (a key file's string escapes first, then the quoting rules). A
# path without any of those characters is written as it is: the desktop entry
# rules need no quotes there, and simpler readers (xdg-open without a desktop
# session) do not understand them.
#
# Without DESTDIR (an install onto this machine, not into a staging tree for a
# package) the desktop database and the icon cache are refreshed, as a
# package's post-install step does, so that qelora: links reach the program at
# once. Each tool is used only when it is there.

# The Exec key's first argument for `path`.
function(qel_desktop_exec_argument path out)
  foreach(code RANGE 1 31)
    string(ASCII ${code} control)
    string(FIND "${path}" "${control}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "The install prefix holds a control character; a desktop entry cannot name it: ${path}")
    endif()
  endforeach()
  # The characters that the desktop entry rules say need quoting, and the
  # percent sign, which the quoted form escapes as well.
  if(NOT path MATCHES "[ \t\n\"'\\><~|&;$*?#()`%]")
    set(${out} "${path}" PARENT_SCOPE)
    return()
  endif()
  # Inside double quotes: \ " ` $ each take a backslash.
  set(quoted "${path}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  # A percent sign would read as a field code.
  string(REPLACE "%" "%%" quoted "${quoted}")
  # The key file's own escape, which readers undo before the quoting.
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(${out} "\"${quoted}\"" PARENT_SCOPE)
endfunction()

set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${root}/bin" "${root}/share/applications")
file(CREATE_LINK "../lib/${QEL_INSTALL_DIR_NAME}/qelora-desktop" "${root}/bin/qelora-desktop" SYMBOLIC)
qel_desktop_exec_argument("${CMAKE_INSTALL_PREFIX}/bin/qelora-desktop" QEL_EXEC)
configure_file("${QEL_DESKTOP_TEMPLATE}" "${root}/share/applications/${QEL_APP_ID}.desktop" @ONLY)
message(STATUS "Installing: ${root}/bin/qelora-desktop, ${root}/share/applications/${QEL_APP_ID}.desktop")

if("$ENV{DESTDIR}" STREQUAL "")
  find_program(QEL_UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(QEL_UPDATE_DESKTOP_DATABASE)
    execute_process(COMMAND "${QEL_UPDATE_DESKTOP_DATABASE}" "${root}/share/applications" RESULT_VARIABLE refreshed)
    if(NOT refreshed EQUAL 0)
      message(WARNING "update-desktop-database failed (${refreshed}); qelora: links may need it run again")
    endif()
  endif()
  find_program(QEL_GTK_UPDATE_ICON_CACHE NAMES gtk-update-icon-cache gtk4-update-icon-cache)
  if(QEL_GTK_UPDATE_ICON_CACHE AND EXISTS "${root}/share/icons/hicolor/index.theme")
    execute_process(COMMAND "${QEL_GTK_UPDATE_ICON_CACHE}" -q -t -f "${root}/share/icons/hicolor")
  endif()
endif()
