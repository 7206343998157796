# KAVRIX_SANITIZE=address builds everything with AddressSanitizer and UBSan,
# KAVRIX_SANITIZE=thread with ThreadSanitizer.
if(KAVRIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KAVRIX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KAVRIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KAVRIX_SANITIZE must be empty, 'address' or 'thread', not '${KAVRIX_SANITIZE}'")
endif()
