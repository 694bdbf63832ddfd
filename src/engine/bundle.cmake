# The bundle store: manifest, signature, download and bundles/ on disk.
add_library(qel_engine_bundle STATIC
  manifest.cpp
  bundle_store.cpp)
target_link_libraries(qel_engine_bundle
  PUBLIC qel_base_headers qel_base qel_url
  PRIVATE qel_crypto qel_http)
