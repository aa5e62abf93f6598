# The libraries of the Windows build, under the target names the Linux build gets from
# find_package and pkg-config, so that the modules' own CMake files stay the same:
# - SQLite, Zstandard and libcurl (Schannel TLS) built from Debian source packages into
#   OSTVALD_WINDOWS_PREFIX by scripts/build-windows.sh, and cpp-httplib's single header from
#   its source package; zlib from libz-mingw-w64-dev;
# - nlohmann::json, fmt (header-only mode), date and libpcap's types from Debian's headers, reached through a
#   folder of links so that no other Linux header is ever on the include path;
# - SHA-256 and random bytes from the system's BCrypt;
# - GoogleTest built from Debian's sources with the same toolchain.
# The C++ library of this MinGW toolchain (GCC 12.2) has no futex on Windows, and its
# fallback for atomic waits loses wake-ups: the waiter reads the value before it takes the
# lock that the notifier never takes, so a notify between the two is missed and the waiter
# sleeps for ever (fixed in later GCC releases). std::binary_semaphore sits on it, and
# std::stop_callback waits on one when a stop requested on another thread is running its
# callback: the companion's workers leave such scopes while STOP, Close App or sign-out
# requests a stop. The library's own switch puts its semaphores on winpthreads' sem_t.
# std::latch, std::barrier and std::atomic::wait have no such switch: they are not used.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir nlohmann fmt date pcap pcap.h)
  if(NOT EXISTS ${host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

function(ostvald_windows_library name)
  cmake_parse_arguments(L "" "" "LIBS;DEFS;INCLUDES" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(${name} INTERFACE ${L_LIBS})
  target_compile_definitions(${name} INTERFACE ${L_DEFS})
  target_include_directories(${name} SYSTEM INTERFACE ${L_INCLUDES})
endfunction()

set(prefix ${OSTVALD_WINDOWS_PREFIX})
ostvald_windows_library(nlohmann_json::nlohmann_json INCLUDES ${host_headers})
ostvald_windows_library(fmt::fmt INCLUDES ${host_headers} DEFS FMT_HEADER_ONLY)
# Only date.h is used on Windows: the battle-day zone is built in (observe/game_calendar.cpp).
ostvald_windows_library(date::date-tz INCLUDES ${host_headers})
ostvald_windows_library(ZLIB::ZLIB LIBS /usr/x86_64-w64-mingw32/lib/libz.a)
ostvald_windows_library(PkgConfig::ZSTD LIBS ${prefix}/lib/libzstd.a INCLUDES ${prefix}/include)
# libcurl, static, with the system libraries its sockets, Schannel and crypto calls need.
ostvald_windows_library(CURL::libcurl LIBS ${prefix}/lib/libcurl.a ws2_32 crypt32 bcrypt advapi32
  DEFS CURL_STATICLIB INCLUDES ${prefix}/include)
# cpp-httplib header-only (its single header from the Debian source package), polling with
# WSAPoll as Debian's Linux build polls with poll().
ostvald_windows_library(PkgConfig::CPP_HTTPLIB LIBS ws2_32 DEFS CPPHTTPLIB_USE_POLL INCLUDES ${prefix}/include)
# SQLite and libcurl are then found by the modules' own find_package calls, through these
# settings (libcurl's target above is kept).
set(SQLite3_INCLUDE_DIR ${prefix}/include CACHE PATH "" FORCE)
set(SQLite3_LIBRARY ${prefix}/lib/libsqlite3.a CACHE FILEPATH "" FORCE)
set(CURL_NO_CURL_CMAKE ON)
set(CURL_INCLUDE_DIR ${prefix}/include CACHE PATH "" FORCE)
set(CURL_LIBRARY_RELEASE ${prefix}/lib/libcurl.a CACHE FILEPATH "" FORCE)
ostvald_windows_library(OpenSSL::Crypto LIBS bcrypt)
ostvald_windows_library(Threads::Threads)

if(OSTVALD_BUILD_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Its own CMake file names the targets GTest::gtest, GTest::gmock and their _main forms.
endif()

# The Windows API as this code base uses it: Unicode calls, no min/max macros, Windows 10.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 _FILE_OFFSET_BITS=64)
# System libraries any module may call (inet_pton lives in the sockets library).
link_libraries(ws2_32)
