# Run after Doxygen (cmake -DMAN_DIR=... -P PruneManLinks.cmake). Doxygen
# makes a link page for every member it documents: the C calls, types and
# constants of a header, whose link shows the header's page, and also every
# field of a struct and member of a class ("error", "count", "release"),
# whose names would shadow other manual pages of section 3. Only links to a
# header's page stay, so `man 3 NAME` finds a C name of the component; the
# C++ helpers of namespace qz (adopt, retain, toUTF8...) are read on their
# header's page.
file(GLOB _pages "${MAN_DIR}/*.3")
foreach(_page ${_pages})
  get_filename_component(_name "${_page}" NAME)
  file(STRINGS "${_page}" _first LIMIT_COUNT 1)
  if(_name MATCHES "^@")
    file(REMOVE "${_page}")
  elseif(_first MATCHES "^\\.so ")
    if(NOT _first MATCHES "^\\.so man3/[^/]+\\.h\\.3$" OR _first MATCHES "/(CFRef|AEDescRef)\\.h\\.3$")
      file(REMOVE "${_page}")
    endif()
  endif()
endforeach()
