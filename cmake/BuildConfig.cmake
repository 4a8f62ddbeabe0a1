# Values that are ours to choose, fixed into the binary through one generated header.
# Tests that need real origins do not rebuild with other values: they inject a test
# configuration where they assemble the application (see libs/base/include/base/config.hpp).

set(TAMO_APP_HOST "app.tamo.example" CACHE STRING "Host of the web application (lower case)")
set(TAMO_EMBED_HOSTS
  "video.tamo.example;video-nocookie.tamo.example;player.tamo.example;docs-viewer.tamo.example;drive-viewer.tamo.example;challenge.tamo.example"
  CACHE STRING "The six outside hosts allowed in sub-frames: two video players, the privacy-mode host of one, a document viewer, a drive viewer, a bot-challenge service")
set(TAMO_APP_IDENTIFIER "example.tamo.desktop" CACHE STRING "Application identifier (reverse DNS)")
set(TAMO_UPDATE_HOST "www.tamo.example" CACHE STRING "Host of the update feed")
set(TAMO_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTg5MTM3QTUwNDQxRTc4NApSV1NFNTBFRXBUZVJtTWI3dDI1MkFBazgyRHg1S0ZyMFcyU0gxQjFQa3pCbEx5N2lWWm1na1Ewag==" CACHE STRING "Base64 of the minisign public key that signs update packages")
set(TAMO_RECORDING_BASE_URL "https://upload.tamo.example" CACHE STRING "Base URL of the recording service")
set(TAMO_PUBLIC_API_BASE "https://app.tamo.example" CACHE STRING "Base URL of the web application's public API")

list(LENGTH TAMO_EMBED_HOSTS _tamo_embed_count)
if(NOT _tamo_embed_count EQUAL 6)
  message(FATAL_ERROR "TAMO_EMBED_HOSTS must list exactly six hosts")
endif()
set(TAMO_EMBED_HOSTS_INIT "")
foreach(h IN LISTS TAMO_EMBED_HOSTS)
  string(APPEND TAMO_EMBED_HOSTS_INIT "\"${h}\", ")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/tamo/build_config.hpp @ONLY)
add_library(tamo_build_config INTERFACE)
target_include_directories(tamo_build_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
