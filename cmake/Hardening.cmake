# The hardening a Debian package of the program would get: the interface
# target `hardening`, which the program's own code links with (Tcl and Tk
# come from Debian's archives, built so already).  These are the flags
# dpkg-buildflags gives with hardening on: the stack protector for
# functions with arrays or addresses of locals, control-flow protection,
# checked string and memory functions (they need the optimiser), format
# strings that cannot be taken from data, and relocations made read-only
# once the loader has resolved every symbol at start-up.
#
# A sanitizer build checks memory itself; the fortified functions would
# only hide accesses from it.

add_library(hardening INTERFACE)
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fcf-protection SETUP_COMPILER_HAS_CF_PROTECTION)
target_compile_options(hardening INTERFACE
  -fstack-protector-strong
  -Wformat -Werror=format-security
  $<$<BOOL:${SETUP_COMPILER_HAS_CF_PROTECTION}>:-fcf-protection>)
if(NOT SETUP_SANITIZE)
  target_compile_definitions(hardening INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
target_link_options(hardening INTERFACE "LINKER:-z,relro" "LINKER:-z,now")
