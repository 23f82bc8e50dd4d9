# Extended attributes, advisory file locks and folder reading: the system
# calls that the keyword attribute store and its search need, behind C
# functions of the platform layer.
target_sources(qzplatform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ExtendedAttributes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileLock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ItemLock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DirectoryReader.cpp)
