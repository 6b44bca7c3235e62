# Static archives for a static quill binary (QUILL_STATIC).
#
# SQLite's archive comes from Debian's package, copied with its references to
# dlopen, dlsym, dlclose and dlerror renamed to the stand-ins in
# static_no_dlopen.cpp. SQLite uses them only for loadable extensions, which quill
# never enables, and in a static program glibc's dlopen only works with the very
# shared libraries it was built against (the linker warns about that).
# Debian ships no static libfmt: fmt's compiled part is built here, once for the
# program (cmake/fmt_compiled_once.cpp), from Debian's headers.
find_library(QUILL_SQLITE3_ARCHIVE NAMES libsqlite3.a REQUIRED)
set(QUILL_SQLITE3_RENAMED ${CMAKE_BINARY_DIR}/libsqlite3-no-dlopen.a)
set(quill_redefinitions)
foreach(sym dlopen dlsym dlclose dlerror)
  list(APPEND quill_redefinitions --redefine-sym ${sym}=quill_static_${sym})
endforeach()
add_custom_command(OUTPUT ${QUILL_SQLITE3_RENAMED}
  COMMAND ${CMAKE_OBJCOPY} ${quill_redefinitions} ${QUILL_SQLITE3_ARCHIVE} ${QUILL_SQLITE3_RENAMED}
  DEPENDS ${QUILL_SQLITE3_ARCHIVE}
  VERBATIM)
add_custom_target(quill_sqlite3_archive DEPENDS ${QUILL_SQLITE3_RENAMED})

add_library(quill_sqlite3_static STATIC IMPORTED)
set_target_properties(quill_sqlite3_static PROPERTIES
  IMPORTED_LOCATION ${QUILL_SQLITE3_RENAMED}
  INTERFACE_LINK_LIBRARIES "m;Threads::Threads")
add_dependencies(quill_sqlite3_static quill_sqlite3_archive)
# Compiled into every program that links SQLite this way, ahead of the archives.
target_sources(quill_sqlite3_static INTERFACE ${PROJECT_SOURCE_DIR}/cmake/static_no_dlopen.cpp)

add_library(quill_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt_compiled_once.cpp)
target_include_directories(quill_fmt SYSTEM PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
