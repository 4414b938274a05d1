# The warnings every target is built with, as one INTERFACE target.
add_library(zoravel_standard_warnings INTERFACE)
target_compile_options(zoravel_standard_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(ZORAVEL_WERROR)
  target_compile_options(zoravel_standard_warnings INTERFACE -Werror)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
  target_compile_options(zoravel_standard_warnings INTERFACE -Wno-mismatched-new-delete)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # At -O3 g++ 12 reports `"literal" + std::string` as overlapping copies.
    target_compile_options(zoravel_standard_warnings INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
    # g++ 12 warns (-Wtsan) at every atomic_thread_fence that ThreadSanitizer cannot model,
    # and Asio's handlers fence in code inlined into ours, out of reach of the system-header rule.
    if(ZORAVEL_TSAN)
      target_compile_options(zoravel_standard_warnings INTERFACE -Wno-tsan)
    endif()
  endif()
endif()
