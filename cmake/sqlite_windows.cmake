# SQLite for the Windows build, as the target kelvane::sqlite3: the single-file form of SQLite
# (sqlite3.c, sqlite3.h) made from Debian's source package (scripts/install-deps.sh fetches it
# into build/sources/sqlite3) by its own configure and make with the build machine's compiler and
# tclsh, then compiled here by the MinGW-w64 compiler into a static library. Made once into the
# Windows build tree, then reused until the build tree goes.
set(KELVANE_SQLITE_SOURCE ${PROJECT_SOURCE_DIR}/build/sources/sqlite3 CACHE PATH
    "Debian's sqlite3 source package, unpacked (scripts/install-deps.sh)")
if(NOT EXISTS ${KELVANE_SQLITE_SOURCE}/src/sqlite.h.in)
    message(FATAL_ERROR "${KELVANE_SQLITE_SOURCE} holds no SQLite source: run "
        "scripts/install-deps.sh (it fetches Debian's source package through apt)")
endif()

set(sqlite_amalgamation ${CMAKE_BINARY_DIR}/sqlite-amalgamation)
if(NOT EXISTS ${sqlite_amalgamation}/sqlite3.c)
    file(MAKE_DIRECTORY ${sqlite_amalgamation})
    message(STATUS "Making sqlite3.c from ${KELVANE_SQLITE_SOURCE}")
    # The tools that write sqlite3.c run here: the build machine's compiler, not the target's.
    execute_process(
        COMMAND env -u CC -u CFLAGS -u LDFLAGS sh ${KELVANE_SQLITE_SOURCE}/configure --disable-tcl
        WORKING_DIRECTORY ${sqlite_amalgamation}
        OUTPUT_FILE configure.log ERROR_FILE configure.log
        RESULT_VARIABLE configured)
    if(configured EQUAL 0)
        execute_process(COMMAND make sqlite3.c
            WORKING_DIRECTORY ${sqlite_amalgamation}
            OUTPUT_FILE make.log ERROR_FILE make.log
            RESULT_VARIABLE made)
    endif()
    if(NOT configured EQUAL 0 OR NOT made EQUAL 0)
        file(REMOVE ${sqlite_amalgamation}/sqlite3.c)
        message(FATAL_ERROR "could not make sqlite3.c: see ${sqlite_amalgamation}/configure.log "
            "and make.log")
    endif()
endif()

add_library(kelvane_sqlite3 STATIC ${sqlite_amalgamation}/sqlite3.c)
target_include_directories(kelvane_sqlite3 SYSTEM PUBLIC ${sqlite_amalgamation})
# Serialized threads (the writer and the readers each have a connection of their own), no
# extensions loaded from files, double quotes for names only.
target_compile_definitions(kelvane_sqlite3 PRIVATE SQLITE_THREADSAFE=1
    SQLITE_OMIT_LOAD_EXTENSION=1 SQLITE_DQS=0)
# Its own code, not held to this project's warnings.
target_compile_options(kelvane_sqlite3 PRIVATE -w)
add_library(kelvane::sqlite3 ALIAS kelvane_sqlite3)
