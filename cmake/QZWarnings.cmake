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
# g++ 12 at -O3 (Release) reports flow warnings inside libstdc++'s own
# inlined std::string, std::vector and std::tuple code that cannot happen
# (GCC bugs 105651, 105329, 106199: fixed in 13). They are turned off for
# that compiler and those build types only; every other build, the g++
# RelWithDebInfo build included, keeps them as errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(_qz_gcc12_o3_false_positives -Wno-restrict -Wno-stringop-overread
    -Wno-array-bounds -Wno-null-dereference)
  add_compile_options(
    "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release,MinSizeRel>>:${_qz_gcc12_o3_false_positives}>")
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
