# The search entry point of the kit (GetFilesWithKeyword), built into
# libqzkeywords.so and the kit executable with the other entry points.
target_sources(qz_kit_objects PRIVATE ${CMAKE_CURRENT_LIST_DIR}/FileSearch.cpp)
target_link_libraries(qz_kit_objects PUBLIC Threads::Threads)
