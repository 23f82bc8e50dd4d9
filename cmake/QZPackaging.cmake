# What `cmake --install` puts in place for hosts of the component: the two
# libraries, their public headers, a pkg-config file (qzkeywords.pc) and a
# CMake package (find_package(QZKeywords) gives QZKeywords::qzkeywords).
# The kit bundle, qz-finder with its service file, the alert module and
# qzkeywords are installed by their own folders.
include(CMakePackageConfigHelpers)

set(QZ_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qzkeywords)
set(QZ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QZKeywords)

install(TARGETS qzplatform qzkeywords
  EXPORT QZKeywordsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers, laid out as the libraries' include folders expect them:
# include/qzkeywords/{kit,finder_comments,keyword_handler,interop,engine}/ for the
# component, include/qzkeywords/platform/ for the platform layer (private
# *_p.h headers stay out).
install(FILES
  ${PROJECT_SOURCE_DIR}/kit/QZKeywordsKit.h
  ${PROJECT_SOURCE_DIR}/kit/KeywordValue.h
  ${PROJECT_SOURCE_DIR}/kit/QZKeywordsExport.h
  ${PROJECT_SOURCE_DIR}/kit/FileSearch.h
  DESTINATION ${QZ_INSTALL_INCLUDEDIR}/kit)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/finder_comments ${PROJECT_SOURCE_DIR}/keyword_handler
  ${PROJECT_SOURCE_DIR}/interop ${PROJECT_SOURCE_DIR}/engine
  DESTINATION ${QZ_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*_p.h" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/
  DESTINATION ${QZ_INSTALL_INCLUDEDIR}/platform
  FILES_MATCHING PATTERN "*.h" PATTERN "*_p.h" EXCLUDE)
install(FILES ${CMAKE_BINARY_DIR}/include/qzplatform_export.h
  DESTINATION ${QZ_INSTALL_INCLUDEDIR}/platform)
install(FILES ${CMAKE_BINARY_DIR}/include/QZKeywordsVersion.h DESTINATION ${QZ_INSTALL_INCLUDEDIR})

# The CMake package.
install(EXPORT QZKeywordsTargets
  NAMESPACE QZKeywords::
  FILE QZKeywordsTargets.cmake
  DESTINATION ${QZ_INSTALL_CMAKEDIR})
file(WRITE ${CMAKE_BINARY_DIR}/packaging/QZKeywordsConfig.cmake.in [=[
# find_package(QZKeywords): the QZ Keywords component.
#   QZKeywords::qzkeywords  the component (kit entry points, comments, the
#                           QZKeywordHandler class); it brings QZKeywords::qzplatform
#   QZKeywords::qzplatform  the platform layer its headers use
#   QZKeywords_KIT_DIR      the kit bundle's fixed path; a process finds it
#                           below the folder named by the environment
#                           variable QZKeywords_ROOT_ENV (QZKEYWORDS_ROOT)
#                           when that is set
#   QZKeywords_CXX_STANDARD the C++ standard the C++ headers need (17; the
#                           targets require it of a host compiled as C++)
@PACKAGE_INIT@

set(QZKeywords_KIT_DIR "@QZ_KIT_FIXED_PATH@")
set(QZKeywords_ROOT_ENV "@QZ_ROOT_ENV@")
set(QZKeywords_CXX_STANDARD 17)

include("${CMAKE_CURRENT_LIST_DIR}/QZKeywordsTargets.cmake")
check_required_components(QZKeywords)
]=])
configure_package_config_file(${CMAKE_BINARY_DIR}/packaging/QZKeywordsConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/QZKeywordsConfig.cmake
  INSTALL_DESTINATION ${QZ_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/QZKeywordsConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/packaging/QZKeywordsConfig.cmake
  ${CMAKE_BINARY_DIR}/packaging/QZKeywordsConfigVersion.cmake
  DESTINATION ${QZ_INSTALL_CMAKEDIR})

# The pkg-config file. Paths are relative to the prefix it is found under,
# so an installed tree may be moved.
file(RELATIVE_PATH QZ_PC_LIBDIR_FROM_PREFIX "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_LIBDIR}")
file(RELATIVE_PATH QZ_PC_INCLUDEDIR_FROM_PREFIX "${CMAKE_INSTALL_PREFIX}"
  "${CMAKE_INSTALL_FULL_INCLUDEDIR}/qzkeywords")
file(RELATIVE_PATH QZ_PC_PREFIX_FROM_PCDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" QZ_PC_PREFIX_FROM_PCDIR "${QZ_PC_PREFIX_FROM_PCDIR}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/qzkeywords.pc @ONLY CONTENT [=[
prefix=${pcfiledir}/@QZ_PC_PREFIX_FROM_PCDIR@
libdir=${prefix}/@QZ_PC_LIBDIR_FROM_PREFIX@
includedir=${prefix}/@QZ_PC_INCLUDEDIR_FROM_PREFIX@
# The kit bundle's fixed path; a process looks for it below the folder named
# by the variable rootenv names, when that is set.
kitdir=@QZ_KIT_FIXED_PATH@
rootenv=@QZ_ROOT_ENV@
# The C++ standard the C++ headers need (-std=c++17 or later); C needs none.
cxxstd=17

Name: qzkeywords
Description: QZ Keywords: keywords of image files in extended attributes, the keyword list, file comments
Version: @PROJECT_VERSION@
Libs: -L${libdir} -lqzkeywords -lqzplatform
Cflags: -I${includedir} -I${includedir}/platform
]=])
install(FILES ${CMAKE_BINARY_DIR}/packaging/qzkeywords.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
