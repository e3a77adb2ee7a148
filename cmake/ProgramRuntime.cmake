# How the program is linked against the C++ runtime.
#
# The program needs only a little of the C++ runtime: operator new and
# delete, the type information of its polymorphic classes, the guard of a
# function-local static and the unwinder.  Linked as shared libraries,
# libstdc++ and libgcc_s would be loaded, relocated and initialised at every
# start, a megabyte of resident pages and a measurable part of the start-up;
# linked statically, the program carries just the pieces it uses.  Sanitizer
# builds keep the shared runtime that the sanitizer libraries expect.
if(NOT SETUP_SANITIZE)
  add_link_options(
    "$<$<STREQUAL:$<TARGET_PROPERTY:NAME>,setup>:-static-libstdc++;-static-libgcc>")
endif()
