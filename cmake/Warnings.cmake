# Warnings of our own code. Developer and CI builds (scripts/dev, scripts/setup, scripts/sanitize) turn them
# into errors; a user's `pip install` only reports them, so a newer compiler's new warning never stops an
# installation.
option(VORN_WARNINGS_AS_ERRORS "Treat warnings of the project's own code as errors (developer and CI builds)" OFF)
if(VORN_WARNINGS_AS_ERRORS)
  set(VORN_CXX_WERROR -Werror)
  set(VORN_CUDA_WERROR -Werror=all-warnings)
  set(VORN_CUDA_HOST_WERROR ",-Werror")
else()
  set(VORN_CXX_WERROR)
  set(VORN_CUDA_WERROR)
  set(VORN_CUDA_HOST_WERROR "")
endif()

function(vorn_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic ${VORN_CXX_WERROR} -Wno-missing-field-initializers>
    $<$<COMPILE_LANGUAGE:CUDA>:${VORN_CUDA_WERROR} -Xcompiler=-Wall,-Wextra${VORN_CUDA_HOST_WERROR}>)
  if(VORN_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=address,undefined -fno-omit-frame-pointer>)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()
