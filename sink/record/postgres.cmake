# The record's PostgreSQL store, through libpq. Included from sink/CMakeLists.txt.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
add_library(nicprobe_record_pg STATIC record/postgres_store.cc record/record_row.cc)
target_include_directories(nicprobe_record_pg PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(nicprobe_record_pg PUBLIC nicprobe_base PkgConfig::LIBPQ)
