# The ErrorDialogs group of QZKeywordHandler (the host's error alert).
target_sources(qz_keyword_handler_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ErrorDialogs.cpp)
