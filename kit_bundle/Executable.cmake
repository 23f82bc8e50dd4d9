# The kit bundle's executable and Info.plist, staged at
#   ${QZ_STAGED_KIT}/Contents/MacOS/${QZ_KIT_EXECUTABLE_NAME}
#   ${QZ_STAGED_KIT}/Contents/Info.plist
# The executable is a loadable module exporting the kit entry points by their
# plain names; it links the one libqzplatform.so of the process.
set(QZ_KIT_EXECUTABLE_NAME "QZKeywordsKit")

add_library(qz_kit_executable MODULE)
target_link_libraries(qz_kit_executable PRIVATE qz_kit_objects qzplatform)
# It exports what libqzkeywords does of the kit (the entry points by their
# designed names, the prefixed calls), with the same symbol versions.
target_link_options(qz_kit_executable PRIVATE
  "LINKER:--version-script=${PROJECT_SOURCE_DIR}/qzkeywords.map")
set_property(TARGET qz_kit_executable APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/qzkeywords.map)
# Under the sanitizers the runtime comes with the host executable, so a
# module leaves its symbols open.
if(NOT QZ_SANITIZE)
  target_link_options(qz_kit_executable PRIVATE "LINKER:--no-undefined")
endif()
# Installing rewrites the search path in place to the installed library
# folder, which may be longer than the build tree's: leave room for it by
# naming the build tree's library folder padded by "/." steps. The module is
# linked with this path as it is (it is staged, never installed as a target).
string(REPEAT "/." 160 _qz_rpath_room)
set_target_properties(qz_kit_executable PROPERTIES
  INSTALL_RPATH "${CMAKE_BINARY_DIR}/lib${_qz_rpath_room}"
  OUTPUT_NAME "${QZ_KIT_EXECUTABLE_NAME}"
  PREFIX ""
  SUFFIX ""
  LIBRARY_OUTPUT_DIRECTORY "${QZ_STAGED_KIT}/Contents/MacOS")

configure_file(${CMAKE_CURRENT_LIST_DIR}/Info.plist.in "${QZ_STAGED_KIT}/Contents/Info.plist" @ONLY)

# Installing copies the whole staged bundle (with the resources other parts
# of the build stage into it) to the fixed path, under DESTDIR and under the
# relocation root when ${QZ_ROOT_ENV} is set at install time. The executable
# then finds libqzplatform.so in the installed library folder.
install(CODE "
  set(_qz_root \"\$ENV{${QZ_ROOT_ENV}}\")
  string(REGEX REPLACE \"/+$\" \"\" _qz_root \"\${_qz_root}\")
  get_filename_component(_qz_parent \"\${_qz_root}${QZ_KIT_FIXED_PATH}\" DIRECTORY)
  # file(INSTALL) puts DESTDIR in front of the absolute destination itself.
  file(INSTALL DESTINATION \"\${_qz_parent}\" TYPE DIRECTORY
       FILES \"${QZ_STAGED_KIT}\" USE_SOURCE_PERMISSIONS)
  # The library folder of the prefix this install runs with (--prefix may
  # differ from the one configured).
  set(_qz_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  if(NOT IS_ABSOLUTE \"\${_qz_libdir}\")
    get_filename_component(_qz_libdir \"\${CMAKE_INSTALL_PREFIX}/\${_qz_libdir}\" ABSOLUTE)
  endif()
  file(RPATH_SET
       FILE \"\$ENV{DESTDIR}\${_qz_parent}/${QZ_KIT_BUNDLE_NAME}/Contents/MacOS/${QZ_KIT_EXECUTABLE_NAME}\"
       NEW_RPATH \"\${_qz_libdir}\")
" COMPONENT kit_bundle)
