# qel_base: text, files and JSON; portable, no GTK.
add_library(qel_base STATIC
  text.cpp
  fs.cpp
  json/read.cpp
  json/write.cpp)
target_link_libraries(qel_base PUBLIC qel_base_headers nlohmann_json::nlohmann_json)
