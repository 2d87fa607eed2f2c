# libpq is opened with dlopen on the first connection, never linked: only its header is used,
# for the types of the functions looked up.
if(NOT TARGET zarno_libpq_headers)
  find_path(ZARNO_LIBPQ_INCLUDE libpq-fe.h PATHS /usr/include/postgresql REQUIRED)
  add_library(zarno_libpq_headers INTERFACE)
  target_include_directories(zarno_libpq_headers SYSTEM INTERFACE ${ZARNO_LIBPQ_INCLUDE})
endif()
set(ZARNO_MODULE_DEPS zarno_database_core)
set(ZARNO_MODULE_LIBS zarno_libpq_headers)
