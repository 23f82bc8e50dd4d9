# The kit's keyword images: one TIFF a factory keyword ("<Keyword>.tif") and
# the fallback "CustomKeyword.tif", made at build time by the project's own
# tool into the staged bundle's Contents/Resources (installed with the
# bundle).
add_executable(qz_make_keyword_images ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_keyword_images.cpp)
target_link_libraries(qz_make_keyword_images PRIVATE PkgConfig::TIFF)
set_target_properties(qz_make_keyword_images PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(_qz_image_dir "${QZ_STAGED_KIT}/Contents/Resources")
set(_qz_image_names)
foreach(_row IN LISTS QZ_FACTORY_KEYWORDS)
  string(REPLACE "|" ";" _fields "${_row}")
  list(GET _fields 0 _name)
  list(APPEND _qz_image_names "${_name}")
endforeach()
set(_qz_images)
foreach(_name IN LISTS _qz_image_names ITEMS CustomKeyword)
  list(APPEND _qz_images "${_qz_image_dir}/${_name}.tif")
endforeach()

add_custom_command(
  OUTPUT ${_qz_images}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_qz_image_dir}"
  COMMAND qz_make_keyword_images "${_qz_image_dir}" ${_qz_image_names}
  DEPENDS qz_make_keyword_images ${CMAKE_CURRENT_SOURCE_DIR}/FactoryKeywords.cmake
  COMMENT "Making the kit's keyword images"
  VERBATIM)
add_custom_target(qz_kit_images ALL DEPENDS ${_qz_images})
