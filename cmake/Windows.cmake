# Dependencies of quill.exe when cross-compiling for Windows (see
# cmake/mingw-w64-x86_64.cmake). Everything links statically into one program.
#
# SQLite: the public-domain amalgamation that scripts/fetch-sqlite unpacks into
# QUILL_SQLITE_DIR, checked here against the digests recorded in
# cmake/sqlite-amalgamation.sha256. fmt and nlohmann-json come as Debian's
# headers (fmt's compiled part is built once, from cmake/fmt_compiled_once.cpp),
# reached through a folder that holds only them, so the build machine's own C
# library headers never mix into the Windows build.
enable_language(C)
set(QUILL_SQLITE_DIR ${PROJECT_SOURCE_DIR}/build-win/deps/sqlite3 CACHE PATH
  "Folder holding sqlite3.c and sqlite3.h (filled by scripts/fetch-sqlite)")

file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/sqlite-amalgamation.sha256 quill_sqlite_digests)
foreach(line IN LISTS quill_sqlite_digests)
  if(line MATCHES "^([0-9a-f]+)  (sqlite3\\.[ch])$")
    set(want ${CMAKE_MATCH_1})
    set(file ${QUILL_SQLITE_DIR}/${CMAKE_MATCH_2})
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${file} is missing: run scripts/fetch-sqlite first")
    endif()
    file(SHA256 ${file} got)
    if(NOT got STREQUAL want)
      message(FATAL_ERROR "${file} has SHA-256 ${got}, expected ${want}")
    endif()
  endif()
endforeach()

add_library(quill_sqlite3 STATIC ${QUILL_SQLITE_DIR}/sqlite3.c)
set_target_properties(quill_sqlite3 PROPERTIES LINKER_LANGUAGE C)
target_include_directories(quill_sqlite3 SYSTEM PUBLIC ${QUILL_SQLITE_DIR})
# No loadable extensions (nothing may load code into the spool's process); the
# rest is SQLite's default, as in the Linux build.
target_compile_definitions(quill_sqlite3 PRIVATE
  SQLITE_OMIT_LOAD_EXTENSION SQLITE_THREADSAFE=1 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_WIN32_MALLOC)
target_compile_options(quill_sqlite3 PRIVATE -w)

set(quill_header_dir ${CMAKE_BINARY_DIR}/header-only)
foreach(lib fmt nlohmann)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: install libfmt-dev and nlohmann-json3-dev")
  endif()
  file(MAKE_DIRECTORY ${quill_header_dir})
  file(CREATE_LINK /usr/include/${lib} ${quill_header_dir}/${lib} SYMBOLIC)
endforeach()
add_library(quill_header_only INTERFACE)
target_include_directories(quill_header_only SYSTEM INTERFACE ${quill_header_dir})
# fmt's compiled part once for the program, not in every source that formats.
add_library(quill_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt_compiled_once.cpp)
target_link_libraries(quill_fmt PUBLIC quill_header_only)

# Winsock, and the process-status and shell helpers the platform layer calls.
set(QUILL_WINDOWS_LIBS ws2_32 iphlpapi shell32)

# Windows 10 and later; wide (UTF-16) Win32 calls throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
