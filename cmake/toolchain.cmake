# Compiler launcher, linker and sanitizer settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

# Static third-party libraries: every library that Debian ships as an archive is linked into the
# executables, and the C++ runtime with them, so that start-up maps a few shared objects instead of
# dozens (see cmake/dependencies.cmake for the libraries). On for Release; the sanitizer and fuzz
# builds stay dynamic, as the sanitizer runtimes expect.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT CORVANE_SANITIZE AND NOT CORVANE_BUILD_FUZZ)
  set(_corvane_static_default ON)
else()
  set(_corvane_static_default OFF)
endif()
option(CORVANE_STATIC_DEPS "Link third-party libraries from their static archives"
       ${_corvane_static_default})

# The linker: mold, fast, for every build but Release. Release links with lld, which places the
# functions listed in cmake/link-order.txt (what start-up, an idle server, a Telegram answer and a
# status request run; scripts/link-order.sh writes it) next to each other: an idle gateway or web
# server then keeps about 3 MB of code resident instead of 6, the pages around the functions it
# ran. Names the list has and the code no longer has are skipped.
find_program(MOLD_PROGRAM mold)
find_program(LLD_PROGRAM ld.lld)
set(CORVANE_LINK_ORDER_FILE "${CMAKE_CURRENT_LIST_DIR}/link-order.txt")
if(CORVANE_STATIC_DEPS AND LLD_PROGRAM AND EXISTS "${CORVANE_LINK_ORDER_FILE}")
  add_link_options(-fuse-ld=lld LINKER:--symbol-ordering-file=${CORVANE_LINK_ORDER_FILE}
                   LINKER:--no-warn-symbol-ordering)
  set(CORVANE_LINKER lld)
elseif(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
  set(CORVANE_LINKER mold)
endif()
# Release: each function and object in a section of its own, and the linker drops the ones nothing
# reaches (the executable's text 20.8 -> 17.4 MB; about 2 MB less resident once started).
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT CORVANE_SANITIZE AND NOT CORVANE_BUILD_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(LINKER:--gc-sections)
endif()

if(CORVANE_STATIC_DEPS)
  add_link_options(-static-libstdc++ -static-libgcc)
  if(CORVANE_LINKER)
    # Groups the start-up code (.text.startup) and the other prefixed text sections, as GNU ld
    # does by default: the static initialisers of the linked-in libraries then fault in a few
    # pages of the executable rather than pages spread all over it (about 2 MB less resident).
    add_link_options(LINKER:-z,keep-text-section-prefix)
  endif()
endif()

set(CORVANE_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Wno-mismatched-new-delete)

function(corvane_apply_flags target)
  target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
  if(CORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

if(CORVANE_SANITIZE)
  add_link_options(-fsanitize=address,undefined)
endif()
