# The public key that update packages must be signed with is a build setting:
# a minisign public-key file (as `minisign -G` writes it), compiled into the
# program. Release builds of one's own pass their key with
#   -DQEL_UPDATER_PUBLIC_KEY_FILE=/path/to/key.pub
# (scripts/make-release does). The default is the product's own key.
set(QEL_UPDATER_PUBLIC_KEY_FILE "${PROJECT_SOURCE_DIR}/packaging/updater-public-key.pub"
    CACHE FILEPATH "The minisign public-key file that update packages are verified against")

# qel_add_updater_key(<target> <key file>): a small library holding the key,
# read and checked when CMake runs (and again whenever the file changes).
function(qel_add_updater_key target key_file)
  if(NOT EXISTS "${key_file}")
    message(FATAL_ERROR "The updater's public-key file does not exist: ${key_file}")
  endif()
  file(READ "${key_file}" text)
  # An untrusted comment line, then the key: "RW" and the Base64 of its 42 bytes.
  if(NOT text MATCHES "^untrusted comment: [^\n]*\nRW[A-Za-z0-9+/]+=*\n?$")
    message(FATAL_ERROR "${key_file} is not a minisign public-key file (an untrusted comment line, then the key)")
  endif()
  set(QEL_UPDATER_PUBLIC_KEY_TEXT "${text}")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/src/context/updater_key.cpp.in" "${source}" @ONLY)
  add_library(${target} STATIC "${source}")
  target_link_libraries(${target} PUBLIC qel_base_headers PRIVATE qel_crypto)
endfunction()
