# Cross build for Windows x86_64 on Debian with MinGW-w64 (scripts/windows.sh).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DLUMETRA_WIN_QT_PREFIX=<Qt for Windows> ...
# Target programs run under Wine: ctest and build steps reach them through
# the emulator, in the Wine prefix that the environment names (WINEPREFIX;
# scripts/windows.sh makes one and sets what the programs need).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)
# The POSIX-threads compilers, which have std::thread and std::mutex; Qt for
# Windows is built with the same.
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
# Through a small script: a Wine service started by a test must not keep
# ctest waiting on the test's output after the test has ended.
set(CMAKE_CROSSCOMPILING_EMULATOR sh "${CMAKE_CURRENT_LIST_DIR}/../windows/wine_run.sh")

set(LUMETRA_WIN_QT_PREFIX "" CACHE PATH "Qt 5 built for Windows (scripts/windows.sh)")
if(NOT LUMETRA_WIN_QT_PREFIX OR NOT EXISTS "${LUMETRA_WIN_QT_PREFIX}/lib/cmake/Qt5/Qt5Config.cmake")
    message(FATAL_ERROR "LUMETRA_WIN_QT_PREFIX must name Qt 5 built for Windows (scripts/windows.sh makes one)")
endif()
set(CMAKE_FIND_ROOT_PATH "${LUMETRA_WIN_QT_PREFIX}" /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH "${LUMETRA_WIN_QT_PREFIX}")
# Try-compile projects get the same.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMETRA_WIN_QT_PREFIX)

# Qt's code generators are the build machine's own (Debian's qtbase5-dev-tools,
# the same Qt version); Qt's config files create these targets only where
# they do not exist yet. qmake is defined only because those files ask for it.
set(LUMETRA_HOST_QT_BINDIR /usr/lib/qt5/bin CACHE PATH "Debian's host Qt tools (moc, rcc, uic)")
foreach(_tool moc rcc uic qmake)
    if(NOT TARGET Qt5::${_tool})
        add_executable(Qt5::${_tool} IMPORTED GLOBAL)
        set_target_properties(Qt5::${_tool} PROPERTIES IMPORTED_LOCATION "${LUMETRA_HOST_QT_BINDIR}/${_tool}")
    endif()
endforeach()
