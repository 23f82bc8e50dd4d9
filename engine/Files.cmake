# Edits of files, walks, bulk runs and counts.
target_sources(qz_engine_objects PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/FileEdits.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/FileRuns.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Walk.cpp)
