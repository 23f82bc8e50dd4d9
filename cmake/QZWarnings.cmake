# Warnings, warnings as errors and the sanitizer build, for every target of
# the project (third-party headers come in as system headers).
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wunused
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# The C code of tests and tools does not know C++-only warnings.
set(_qz_cxx_only -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${_qz_cxx_only}>")
if(QZ_WERROR)
  add_compile_options(-Werror)
endif()
if(QZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(QZ_BUILD_FUZZ)
    # The fuzz targets see the coverage of every library they call into:
    # each target of the project is built with libFuzzer's instrumentation,
    # and only the fuzz executables link libFuzzer (-fsanitize=fuzzer). The
    # sanitizer runtime of every other executable provides the callbacks.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()
