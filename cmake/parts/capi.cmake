# The C API's C programs: quorfs (linked against the shared library, as any
# C user would), the C half of test_capi, and a check that a C program builds
# from an install tree with pkg-config.
add_executable(quorfs ${CMAKE_SOURCE_DIR}/tools/quorfs/quorfs.c)
target_include_directories(quorfs PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(quorfs PRIVATE ${QUOR_WARNINGS})
target_link_libraries(quorfs PRIVATE quorclient)
set_target_properties(quorfs PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_definitions(quorfs PRIVATE _POSIX_C_SOURCE=200809L)
if(QUOR_SANITIZE OR QUOR_TSAN)
  # The sanitizer runtimes the library needs include a C++ part (UBSan's, and
  # TSan's interceptors of new and delete).
  set_target_properties(quorfs PROPERTIES LINKER_LANGUAGE CXX)
endif()

if(QUOR_TESTS AND TARGET test_capi)
  file(GLOB QUOR_CAPI_C_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/capi/*.c)
  target_sources(test_capi PRIVATE ${QUOR_CAPI_C_SRCS})
  set_source_files_properties(${QUOR_CAPI_C_SRCS} PROPERTIES
    COMPILE_OPTIONS "-std=c99;-D_POSIX_C_SOURCE=200809L")
  add_dependencies(test_capi quorfs quor-testcluster)
  # A sanitized library needs the sanitizer runtimes in every program that
  # links it, so the plain `cc prog.c` check belongs to plain builds.
  if(NOT QUOR_SANITIZE AND NOT QUOR_FUZZ AND NOT QUOR_TSAN)
    add_test(NAME capi_install_pkgconfig
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/capi/install_check.sh
                     ${CMAKE_BINARY_DIR} ${CMAKE_C_COMPILER})
    set_tests_properties(capi_install_pkgconfig PROPERTIES TIMEOUT 120)
  endif()
endif()

# quorfs, the README's own commands and the set-up scripts, run as a user runs them.
if(QUOR_TESTS)
  add_test(NAME tools_quorfs COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/quorfs_test.sh ${QUOR_BIN_DIR})
  set_tests_properties(tools_quorfs PROPERTIES TIMEOUT 300 LABELS tools_quorfs)
  add_test(NAME tools_programs COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/programs_test.sh ${QUOR_BIN_DIR})
  set_tests_properties(tools_programs PROPERTIES TIMEOUT 120 LABELS tools_programs)
  if(NOT QUOR_SANITIZE AND NOT QUOR_FUZZ AND NOT QUOR_TSAN)
    add_test(NAME readme_examples
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/readme_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    set_tests_properties(readme_examples PROPERTIES TIMEOUT 600 LABELS readme_examples)
    # The set-up scripts' job count, with stand-ins for the build tools.
    add_test(NAME setup_scripts_jobs
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/setup_jobs_test.sh ${CMAKE_SOURCE_DIR})
    set_tests_properties(setup_scripts_jobs PROPERTIES TIMEOUT 120 LABELS setup_scripts_jobs)
  endif()
endif()
