# Keywords, queries, the keyword list, statuses and their messages.
target_sources(qz_engine_objects PRIVATE)
