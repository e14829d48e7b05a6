# The build options, and the compile settings shared by the product and the
# tests: the interface target standard_settings, which both link privately.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

include(CMakeDependentOption)
option(RTSMITH_WERROR "Treat warnings as errors" OFF)
option(RTSMITH_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# The sanitizer runtimes need dynamic linking.
cmake_dependent_option(RTSMITH_STATIC
  "Link the program fully statically (needs the static C library)" ON
  "NOT RTSMITH_SANITIZE" OFF)
option(BUILD_TESTING "Build the test suite" ON)
option(RTSMITH_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(RTSMITH_DEBIAN_FLAGS
  "Build with Debian's build flags, every hardening feature on (dpkg-buildflags)" OFF)

add_library(standard_settings INTERFACE)
target_compile_options(standard_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wformat=2)
# Checked container and string access in debug builds, the sanitized ones too.
target_compile_definitions(standard_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
if(RTSMITH_WERROR)
  target_compile_options(standard_settings INTERFACE -Werror)
endif()
if(RTSMITH_SANITIZE)
  target_compile_options(standard_settings INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(standard_settings INTERFACE -fsanitize=address,undefined)
endif()
if(RTSMITH_FUZZ)
  target_compile_options(standard_settings INTERFACE -fsanitize=fuzzer-no-link)
endif()
# The Debian package is built as Debian builds its own: with the flags that
# dpkg-buildflags gives, and every hardening feature on, bindnow included,
# which Debian leaves off by default (fortified functions, the stack
# protector, read-only relocations bound at start).
if(RTSMITH_DEBIAN_FLAGS)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags
      OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(debian_${kind} UNIX_COMMAND "${flags}")
  endforeach()
  target_compile_options(standard_settings INTERFACE ${debian_CPPFLAGS} ${debian_CXXFLAGS})
  target_link_options(standard_settings INTERFACE ${debian_LDFLAGS})
endif()
