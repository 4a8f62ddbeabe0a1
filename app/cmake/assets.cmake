# The embedded start page and icon. The page is configured with the web application's
# origin, both files are compressed with the brotli tool at build time, and the
# compressed bytes are compiled into tamo_app as a table that src/assets.cpp serves
# (decoded with libbrotlidec). Included by app/CMakeLists.txt after tamo_app exists.
find_program(TAMO_BROTLI brotli REQUIRED)
pkg_check_modules(TAMO_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(_tamo_assets_src ${CMAKE_CURRENT_LIST_DIR}/../assets)
set(_tamo_assets_gen ${CMAKE_CURRENT_BINARY_DIR}/generated_assets)
file(MAKE_DIRECTORY ${_tamo_assets_gen})

set(TAMO_ORIGIN "https://${TAMO_APP_HOST}")
configure_file(${_tamo_assets_src}/index.html ${_tamo_assets_gen}/index.html @ONLY)
configure_file(${_tamo_assets_src}/app-icon.svg ${_tamo_assets_gen}/app-icon.svg COPYONLY)

set(_tamo_assets_br)
foreach(name index.html app-icon.svg)
  add_custom_command(
    OUTPUT ${_tamo_assets_gen}/${name}.br
    COMMAND ${TAMO_BROTLI} --force --best --output=${_tamo_assets_gen}/${name}.br ${_tamo_assets_gen}/${name}
    DEPENDS ${_tamo_assets_gen}/${name}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND _tamo_assets_br ${_tamo_assets_gen}/${name}.br)
endforeach()

add_custom_command(
  OUTPUT ${_tamo_assets_gen}/embedded_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DGEN=${_tamo_assets_gen} -DOUT=${_tamo_assets_gen}/embedded_assets.cpp
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  DEPENDS ${_tamo_assets_br} ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  COMMENT "Embedding the compressed assets"
  VERBATIM)

target_sources(tamo_app PRIVATE ${_tamo_assets_gen}/embedded_assets.cpp)
target_link_libraries(tamo_app PRIVATE PkgConfig::TAMO_BROTLIDEC)
