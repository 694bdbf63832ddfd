# qel_engine: the engine host (supervision, line protocol, session sync, the
# page's engine commands). No GTK: it reaches windows through the platform App.
add_library(qel_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
target_link_libraries(qel_engine PUBLIC qel_shell_core qel_platform qel_runtime qel_process qel_base qel_url
  Threads::Threads)
if(TARGET qel_engine_bundle)
  target_link_libraries(qel_engine PUBLIC qel_engine_bundle)
  target_compile_definitions(qel_engine PUBLIC QEL_ENGINE_HAVE_BUNDLE_STORE=1)
endif()
