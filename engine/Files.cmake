# Edits of files, walks, bulk runs and counts.
target_sources(qz_engine_objects PRIVATE)
