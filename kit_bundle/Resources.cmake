# The kit's factory keyword list and translations, staged into
#   ${QZ_STAGED_KIT}/Contents/Resources/DefaultKeywords.plist
#   ${QZ_STAGED_KIT}/Contents/Resources/<lang>.lproj/Localizable.strings
# and installed with the bundle. The factory list is made from the
# QZ_FACTORY_KEYWORDS table (FactoryKeywords.cmake): an XML property list
# whose dictionary holds, under "DefaultKeywords", one keyword entry a row.
function(_qz_plist_bool out value)
  if(value)
    set(${out} "<true/>" PARENT_SCOPE)
  else()
    set(${out} "<false/>" PARENT_SCOPE)
  endif()
endfunction()

set(_qz_entries "")
foreach(_row IN LISTS QZ_FACTORY_KEYWORDS)
  string(REPLACE "|" ";" _fields "${_row}")
  list(GET _fields 0 _keyword)
  list(GET _fields 1 _album)
  list(GET _fields 2 _deletable)
  list(GET _fields 3 _visible)
  list(GET _fields 4 _markable)
  _qz_plist_bool(_deletable "${_deletable}")
  _qz_plist_bool(_visible "${_visible}")
  _qz_plist_bool(_markable "${_markable}")
  string(APPEND _qz_entries
    "\t\t<dict>\n"
    "\t\t\t<key>Keyword</key>\n\t\t\t<string>${_keyword}</string>\n"
    "\t\t\t<key>AlbumID</key>\n\t\t\t<string>${_album}</string>\n"
    "\t\t\t<key>Deletable</key>\n\t\t\t${_deletable}\n"
    "\t\t\t<key>Visible</key>\n\t\t\t${_visible}\n"
    "\t\t\t<key>Markable</key>\n\t\t\t${_markable}\n"
    "\t\t</dict>\n")
endforeach()

set(_qz_factory_list "${CMAKE_CURRENT_BINARY_DIR}/DefaultKeywords.plist")
# file(CONFIGURE) rewrites the file only when its content changes.
file(CONFIGURE OUTPUT "${_qz_factory_list}" CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>DefaultKeywords</key>
\t<array>
${_qz_entries}\t</array>
</dict>
</plist>
" @ONLY)

set(_qz_resources_dir "${QZ_STAGED_KIT}/Contents/Resources")
set(_qz_staged_resources "${_qz_resources_dir}/DefaultKeywords.plist")
add_custom_command(
  OUTPUT "${_qz_resources_dir}/DefaultKeywords.plist"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_qz_resources_dir}"
  COMMAND ${CMAKE_COMMAND} -E copy "${_qz_factory_list}" "${_qz_resources_dir}/DefaultKeywords.plist"
  DEPENDS "${_qz_factory_list}"
  COMMENT "Staging the kit's factory keyword list"
  VERBATIM)

set(QZ_KIT_LOCALIZATIONS en de fr es ja)
foreach(_lang IN LISTS QZ_KIT_LOCALIZATIONS)
  set(_src "${CMAKE_CURRENT_SOURCE_DIR}/Resources/${_lang}.lproj/Localizable.strings")
  set(_dst "${_qz_resources_dir}/${_lang}.lproj/Localizable.strings")
  add_custom_command(
    OUTPUT "${_dst}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_qz_resources_dir}/${_lang}.lproj"
    COMMAND ${CMAKE_COMMAND} -E copy "${_src}" "${_dst}"
    DEPENDS "${_src}"
    COMMENT "Staging the kit's ${_lang} translations"
    VERBATIM)
  list(APPEND _qz_staged_resources "${_dst}")
endforeach()
add_custom_target(qz_kit_resources ALL DEPENDS ${_qz_staged_resources})
