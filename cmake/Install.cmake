# `cmake --install` (make install PREFIX=...): the installed application.
#
#   PREFIX/lib/qelora-desktop/           the install directory an update replaces
#     qelora-desktop                     the program (its supervisor mode)
#     libqelora-desktop-app.so           the application, loaded by the program in application mode
#                                        and for the administrator step of an update
#     qel-node                           the engine runtime (a copy of the machine's Node.js)
#   PREFIX/bin/qelora-desktop            a link to the program
#   PREFIX/share/applications/trade.qelora.desktop.desktop
#   PREFIX/share/icons/hicolor/32x32/apps/trade.qelora.desktop.png
#
# The program loads nothing else of ours from disk at run time: its pages and
# scripts are compiled in. The desktop entry names the installed link by its absolute
# path, so it is written at install time, for the prefix actually used
# (cmake/InstallDesktopEntry.cmake).
set(QEL_INSTALL_DIR_NAME qelora-desktop)
set(QEL_APP_ID trade.qelora.desktop)

add_executable(qel-icon-png "${PROJECT_SOURCE_DIR}/src/context/tools/icon_png.cpp")
target_link_libraries(qel-icon-png PRIVATE qel_context)
add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/${QEL_APP_ID}.png"
                   COMMAND qel-icon-png "${PROJECT_BINARY_DIR}/${QEL_APP_ID}.png"
                   DEPENDS qel-icon-png VERBATIM)
add_custom_target(qel-icon ALL DEPENDS "${PROJECT_BINARY_DIR}/${QEL_APP_ID}.png")

install(TARGETS qelora-desktop RUNTIME DESTINATION "lib/${QEL_INSTALL_DIR_NAME}")
install(TARGETS qel_app LIBRARY DESTINATION "lib/${QEL_INSTALL_DIR_NAME}")
if(QEL_SYSTEM_NODE)
  # A copy, not a link: the install directory must stand on its own, and an
  # update package carries no link that leads out of it.
  file(REAL_PATH "${QEL_SYSTEM_NODE}" QEL_SYSTEM_NODE_FILE)
  install(PROGRAMS "${QEL_SYSTEM_NODE_FILE}" DESTINATION "lib/${QEL_INSTALL_DIR_NAME}" RENAME qel-node)
endif()
install(FILES "${PROJECT_BINARY_DIR}/${QEL_APP_ID}.png" DESTINATION share/icons/hicolor/32x32/apps)

set(QEL_DESKTOP_TEMPLATE "${PROJECT_SOURCE_DIR}/packaging/${QEL_APP_ID}.desktop.in")
install(CODE "
  set(QEL_PRODUCT_NAME \"Qelora\")
  set(QEL_DESCRIPTION \"Qelora Desktop\")
  set(QEL_APP_ID \"${QEL_APP_ID}\")
  set(QEL_SCHEME \"qelora\")
  set(QEL_INSTALL_DIR_NAME \"${QEL_INSTALL_DIR_NAME}\")
  set(QEL_DESKTOP_TEMPLATE \"${QEL_DESKTOP_TEMPLATE}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallDesktopEntry.cmake\")
")
