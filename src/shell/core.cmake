# qel_shell_core: the shell's portable logic (state, addresses and routes,
# settings, the tray menu), on the platform interfaces only.
add_library(qel_shell_core STATIC
  routes.cpp
  settings.cpp
  tray_menu.cpp)
target_link_libraries(qel_shell_core PUBLIC qel_base qel_url qel_platform)
if(TARGET qel_context)
  target_link_libraries(qel_shell_core PUBLIC qel_context)
endif()
