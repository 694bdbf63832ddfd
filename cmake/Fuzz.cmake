# The fuzz build: clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer over every library, against the system's
# libstdc++. Two things that libstdc++ 12 and Asio decide from the compiler
# need saying outright for clang: libstdc++ hides its <expected> and ranges
# behind a concepts level clang reports lower, and Asio does not detect
# clang's coroutines with libstdc++'s <coroutine>.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QEL_FUZZ needs clang (configure with CXX=clang++-16 CC=clang-16)")
endif()
if(QEL_SANITIZE)
  message(FATAL_ERROR "QEL_FUZZ brings its own sanitizers; leave QEL_SANITIZE off")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                    $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
