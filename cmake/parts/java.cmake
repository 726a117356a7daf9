# The Java side of the library: the classes under java/src become
# quorclient.jar (installed beside the shared library's users); the harnesses
# under java/test drive the JNI natives through a real JVM.

find_package(Java 11 COMPONENTS Development Runtime)
if(NOT Java_FOUND)
  message(WARNING "No JDK found: the Java classes and their tests are not built")
  return()
endif()
include(UseJava)
include(GNUInstallDirs)

# Classes for Java 8 and later; every javac warning is an error.
set(QUOR_JAVAC_FLAGS --release 8 -Xlint:all,-options -Werror -encoding UTF-8)

file(GLOB_RECURSE QUOR_JAVA_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/java/src/*.java)
list(SORT QUOR_JAVA_SRCS)
set(CMAKE_JAVA_COMPILE_FLAGS ${QUOR_JAVAC_FLAGS})
add_jar(quor_java
        SOURCES ${QUOR_JAVA_SRCS}
        OUTPUT_NAME quorclient
        OUTPUT_DIR ${CMAKE_BINARY_DIR}/java)
install_jar(quor_java DESTINATION ${CMAKE_INSTALL_DATADIR}/java)

if(QUOR_TESTS)
  file(GLOB_RECURSE QUOR_JAVA_TEST_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/java/test/*.java)
  list(SORT QUOR_JAVA_TEST_SRCS)
  if(QUOR_JAVA_TEST_SRCS)
    add_jar(quor_java_tests
            SOURCES ${QUOR_JAVA_TEST_SRCS}
            INCLUDE_JARS quor_java
            OUTPUT_NAME quorclient-tests
            OUTPUT_DIR ${CMAKE_BINARY_DIR}/java)
    # A plain JVM cannot load the sanitizer-instrumented library, so the Java
    # tests run in plain builds only.
    if(NOT QUOR_SANITIZE AND NOT QUOR_TSAN)
      get_target_property(quor_java_jar quor_java JAR_FILE)
      get_target_property(quor_java_tests_jar quor_java_tests JAR_FILE)
      # Every file java/test/**/*Test.java with a main() is one test.
      foreach(src ${QUOR_JAVA_TEST_SRCS})
        get_filename_component(cls ${src} NAME_WE)
        if(NOT cls MATCHES "Test$")
          continue()
        endif()
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/java/test ${src})
        string(REGEX REPLACE "\\.java$" "" rel ${rel})
        string(REPLACE "/" "." main ${rel})
        add_test(NAME java_${cls}
                 COMMAND ${Java_JAVA_EXECUTABLE} -Xcheck:jni
                         -Djava.library.path=${CMAKE_BINARY_DIR}/lib
                         -Dquor.bin.dir=${QUOR_BIN_DIR}
                         -cp ${quor_java_jar}:${quor_java_tests_jar}
                         ${main})
        # -Xcheck:jni reports misuse of JNI as warnings; they fail the test,
        # and so does the security layer's complaint about an unread cluster
        # configuration, which a Java client must never print.
        # Its periodic signal check can sample SIGILL while the library's
        # static initialisers are still loading (the CPU probe swaps the
        # handler for a moment), so that the handler is left as it was is
        # checked by LibraryLoad.LeavesTheHostsSigillHandlerAsItWas instead.
        set_tests_properties(java_${cls} PROPERTIES
          TIMEOUT 300 LABELS java
          FAIL_REGULAR_EXPRESSION
            "WARNING in native method|FATAL ERROR in native method|GetIntValue called without parsing")
      endforeach()
    endif()
  endif()
endif()
