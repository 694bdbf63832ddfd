# qel_shell: commands, page bridge, main window, navigation policy, start-up, tray, notifications.
add_library(qel_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bootstrap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deep_links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_login.cpp
  ${CMAKE_CURRENT_LIST_DIR}/navigation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/bridge.cpp)
qel_embed_files(qel_shell shell::embedded ${CMAKE_CURRENT_LIST_DIR}/bridge/desktop_bridge.js)
target_link_libraries(qel_shell PUBLIC qel_shell_core qel_context qel_platform qel_runtime)
# The watchdog builds on the core only; the shell serves its command and
# starts its task, so the dependency runs one way.
target_link_libraries(qel_shell PUBLIC qel_watchdog)
# The engine host serves the page's engine commands and joins at start-up.
target_link_libraries(qel_shell PUBLIC qel_engine)
# The crash-recovery registration is made at start-up and marked at exit.
target_link_libraries(qel_shell PUBLIC qel_crash_recovery)
# Browser sign-in talks to the sign-in API and hashes its verifier.
target_link_libraries(qel_shell PUBLIC qel_http qel_crypto)
# The update operations behind the page's and the engine's update requests.
target_link_libraries(qel_shell PUBLIC qel_updates)
