# The warnings every target of the tree is built with, as one interface
# target, and KAVRIX_WERROR to make them errors (the plain build in CI).
add_library(kavrix_warnings INTERFACE)
target_compile_options(kavrix_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wformat=2 -Wundef -Wcast-qual -Wpointer-arith
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
  $<$<BOOL:${KAVRIX_WERROR}>:-Werror>)

# Links kavrix_warnings into every compiled target defined in DIR and below,
# so no CMakeLists.txt has to remember it.
function(kavrix_apply_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${t} PRIVATE kavrix_warnings)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    kavrix_apply_warnings(${d})
  endforeach()
endfunction()
