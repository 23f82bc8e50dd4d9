# Keywords, queries, the keyword list, statuses and their messages.
target_sources(qz_engine_objects PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/Keywords.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/List.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Query.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Status.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Walks.cpp)
