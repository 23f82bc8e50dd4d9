# Extended attributes and advisory file locks: the system calls that the
# keyword attribute store needs, behind C functions of the platform layer.
target_sources(qzplatform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ExtendedAttributes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileLock.cpp)
