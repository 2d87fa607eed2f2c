# SQLite, compiled into the programs from its amalgamation, which
# scripts/install-deps.sh places in third_party/sqlite3/ after checking its
# digest. Debian's shared library is not used: it lacks the Geopoly extension.
#
# Serialized threading mode (connections may be shared between threads under
# SQLite's own mutexes) with the full-text, R*Tree, Geopoly and dbstat
# extensions. Warnings of the third-party code are not ours to fix, so they are
# off for this one target.
include_guard(GLOBAL)

cmake_path(SET ZARNO_SQLITE_DIR NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../third_party/sqlite3)
if(NOT EXISTS ${ZARNO_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${ZARNO_SQLITE_DIR}/sqlite3.h)
  message(FATAL_ERROR "SQLite sources are missing from ${ZARNO_SQLITE_DIR}: run scripts/install-deps.sh")
endif()

add_library(zarno_sqlite3 STATIC ${ZARNO_SQLITE_DIR}/sqlite3.c)
target_include_directories(zarno_sqlite3 SYSTEM PUBLIC ${ZARNO_SQLITE_DIR})
target_compile_definitions(zarno_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS4
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_RTREE
  SQLITE_ENABLE_GEOPOLY
  SQLITE_ENABLE_DBSTAT_VTAB)
target_compile_options(zarno_sqlite3 PRIVATE -w)
target_link_libraries(zarno_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
