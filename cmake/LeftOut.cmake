# kavrix_left_out(<what, and for want of what>): an optional part is left
# out because a tool or package is missing. With KAVRIX_REQUIRE_ALL=1 in the
# environment (CI) that stops the configuration, so that no part of the
# tests drops out unseen. The deliberate omissions (the same whatever is
# installed) do not come here; tests/SKIPS.md lists them.
function(kavrix_left_out text)
  if("$ENV{KAVRIX_REQUIRE_ALL}" STREQUAL "1")
    message(FATAL_ERROR "${text} (KAVRIX_REQUIRE_ALL=1 wants every part)")
  endif()
  message(STATUS "${text}")
endfunction()
