# Settings every target of the tree links (PRIVATE): the language level and
# the sanitizer builds, so that no target is built with other flags than its
# neighbours.
add_library(zoravel_standard_settings INTERFACE)
target_compile_features(zoravel_standard_settings INTERFACE cxx_std_20)

if(ZORAVEL_SANITIZE AND ZORAVEL_TSAN)
  message(FATAL_ERROR "ZORAVEL_SANITIZE and ZORAVEL_TSAN cannot be combined")
endif()
if(ZORAVEL_SANITIZE)
  target_compile_options(zoravel_standard_settings INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zoravel_standard_settings INTERFACE -fsanitize=address,undefined)
endif()
if(ZORAVEL_TSAN)
  target_compile_options(zoravel_standard_settings INTERFACE
    -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(zoravel_standard_settings INTERFACE -fsanitize=thread)
endif()
