# The dfu-util the program runs in real-device mode, found when the tree is
# configured: a copy carried in the program with the libusb it loads (the
# source build), or the installed program, run by its absolute path
# (LUMETRA_CARRY_DFU_UTIL=OFF, the Debian package). Both must be the dfu-util
# version the program is built and tested with: its self-test compares that
# version's banner, so another one would fail every self-test. A Windows
# build carries dfu-util.exe built for Windows, named by LUMETRA_DFU_UTIL_PROGRAM.
#
# Sets LUMETRA_DFU_UTIL_REAL (the program's real path), LUMETRA_LIBUSB_REAL
# (carried build only; empty for a dfu-util with libusb linked in), the names
# of the carried copies LUMETRA_DFU_UTIL_NAME and LUMETRA_LIBUSB_NAME, and
# writes dfu_util_facts.h for --version.

set(LUMETRA_DFU_UTIL_TESTED_VERSION "0.11")

if(WIN32)
    # Cross-built for Windows (scripts/windows.sh): nothing here runs the
    # program, which is a Windows one. Its version is read from its banner
    # text, the libraries it loads from its import table.
    set(LUMETRA_DFU_UTIL_PROGRAM "" CACHE FILEPATH "dfu-util.exe built for Windows, carried by the program")
    if(NOT LUMETRA_DFU_UTIL_PROGRAM OR NOT EXISTS "${LUMETRA_DFU_UTIL_PROGRAM}")
        message(FATAL_ERROR "Set LUMETRA_DFU_UTIL_PROGRAM to dfu-util.exe built for Windows "
                            "(scripts/windows.sh builds one).")
    endif()
    if(NOT LUMETRA_CARRY_DFU_UTIL)
        message(FATAL_ERROR "A Windows build carries its dfu-util: LUMETRA_CARRY_DFU_UTIL must be ON")
    endif()
    get_filename_component(LUMETRA_DFU_UTIL_REAL "${LUMETRA_DFU_UTIL_PROGRAM}" REALPATH)
    file(STRINGS "${LUMETRA_DFU_UTIL_REAL}" _first REGEX "^dfu-util [0-9][0-9.]*$" LIMIT_COUNT 1)
    string(REGEX REPLACE "^dfu-util " "" _version "${_first}")
    if(NOT _version STREQUAL LUMETRA_DFU_UTIL_TESTED_VERSION)
        message(FATAL_ERROR
            "${LUMETRA_DFU_UTIL_PROGRAM} is not dfu-util ${LUMETRA_DFU_UTIL_TESTED_VERSION} "
            "(its banner reads \"${_first}\"): the tool is built and tested with "
            "dfu-util ${LUMETRA_DFU_UTIL_TESTED_VERSION} only.")
    endif()
    set(LUMETRA_DFU_UTIL_NAME "dfu-util.exe")
    set(LUMETRA_LIBUSB_NAME "libusb-1.0.dll")
    # What the build wrote beside the program: "dfu-util=..." and "libusb=..."
    # (where each came from) and "libusb-version=...".
    set(_dfu_util_package "")
    set(_libusb_package "")
    set(_libusb_version "")
    get_filename_component(_dfu_dir_of_program "${LUMETRA_DFU_UTIL_REAL}" DIRECTORY)
    if(EXISTS "${_dfu_dir_of_program}/PROVENANCE")
        file(STRINGS "${_dfu_dir_of_program}/PROVENANCE" _facts)
        foreach(_fact IN LISTS _facts)
            if(_fact MATCHES "^dfu-util=(.*)$")
                set(_dfu_util_package "${CMAKE_MATCH_1}")
            elseif(_fact MATCHES "^libusb=(.*)$")
                set(_libusb_package "${CMAKE_MATCH_1}")
            elseif(_fact MATCHES "^libusb-version=(.*)$")
                set(_libusb_version "${CMAKE_MATCH_1}")
            endif()
        endforeach()
    endif()
    # A libusb-1.0.dll in the import table is carried too; a static build
    # has libusb inside.
    set(LUMETRA_LIBUSB_REAL "")
    execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${LUMETRA_DFU_UTIL_REAL}"
                    OUTPUT_VARIABLE _imports ERROR_VARIABLE _err RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "${CMAKE_OBJDUMP} cannot read ${LUMETRA_DFU_UTIL_REAL}: ${_err}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\n]+" _dlls "${_imports}")
    string(REPLACE "DLL Name: " "" _dlls "${_dlls}")
    string(TOLOWER "${_dlls}" _dlls)
    if(_dlls MATCHES "libusb")
        find_file(LUMETRA_LIBUSB_LIBRARY ${LUMETRA_LIBUSB_NAME}
                  HINTS "${_dfu_dir_of_program}" NO_DEFAULT_PATH
                  DOC "The libusb-1.0.dll that the carried dfu-util.exe loads")
        if(NOT LUMETRA_LIBUSB_LIBRARY)
            message(FATAL_ERROR "${LUMETRA_DFU_UTIL_PROGRAM} loads ${LUMETRA_LIBUSB_NAME}, which is not "
                                "beside it: set LUMETRA_LIBUSB_LIBRARY")
        endif()
        get_filename_component(LUMETRA_LIBUSB_REAL "${LUMETRA_LIBUSB_LIBRARY}" REALPATH)
        message(STATUS "Carried dfu-util: ${LUMETRA_DFU_UTIL_REAL}, libusb: ${LUMETRA_LIBUSB_REAL}")
    else()
        message(STATUS "Carried dfu-util: ${LUMETRA_DFU_UTIL_REAL} (libusb linked in; it loads ${_dlls})")
    endif()
    if(LUMETRA_LIBUSB_REAL)
        set(LUMETRA_LIBUSB_CARRIED_NAME "${LUMETRA_LIBUSB_NAME}")
    else()
        set(LUMETRA_LIBUSB_CARRIED_NAME "")
    endif()
else()
    find_program(LUMETRA_DFU_UTIL_PROGRAM dfu-util
                 DOC "The dfu-util program: the one the tool carries, or the one it runs")
    if(NOT LUMETRA_DFU_UTIL_PROGRAM OR NOT EXISTS "${LUMETRA_DFU_UTIL_PROGRAM}")
        message(FATAL_ERROR
            "dfu-util not found. As root, install Debian's dfu-util package "
            "(apt-get install dfu-util), or set LUMETRA_DFU_UTIL_PROGRAM.")
    endif()
    if(NOT IS_ABSOLUTE "${LUMETRA_DFU_UTIL_PROGRAM}")
        message(FATAL_ERROR "LUMETRA_DFU_UTIL_PROGRAM=${LUMETRA_DFU_UTIL_PROGRAM} must be an absolute path")
    endif()
    get_filename_component(LUMETRA_DFU_UTIL_REAL "${LUMETRA_DFU_UTIL_PROGRAM}" REALPATH)

    execute_process(COMMAND "${LUMETRA_DFU_UTIL_PROGRAM}" -V
                    OUTPUT_VARIABLE _banner ERROR_QUIET RESULT_VARIABLE _rc)
    string(REGEX MATCH "^dfu-util ([^\n]*)\n" _first "${_banner}")
    set(_version "${CMAKE_MATCH_1}")
    if(NOT _rc EQUAL 0 OR NOT _version STREQUAL LUMETRA_DFU_UTIL_TESTED_VERSION)
        message(FATAL_ERROR
            "${LUMETRA_DFU_UTIL_PROGRAM} is not dfu-util ${LUMETRA_DFU_UTIL_TESTED_VERSION} "
            "(-V gave exit code ${_rc} and \"${_first}\"): the tool is built and tested with "
            "dfu-util ${LUMETRA_DFU_UTIL_TESTED_VERSION} only.")
    endif()

    # "Debian package NAME VERSION" of a file, or "" where dpkg does not know it.
    function(_lumetra_debian_package file out)
        set(_result "")
        execute_process(COMMAND dpkg-query -S "${file}" OUTPUT_VARIABLE _owner
                        ERROR_QUIET RESULT_VARIABLE _rc)
        if(_rc EQUAL 0 AND _owner MATCHES "^([^:, \n]+)(:[^:, \n]+)?: ")
            set(_name "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
            execute_process(COMMAND dpkg-query -W -f=\${Version} "${_name}"
                            OUTPUT_VARIABLE _pkg_version ERROR_QUIET RESULT_VARIABLE _rc)
            if(_rc EQUAL 0 AND _pkg_version)
                set(_result "Debian package ${CMAKE_MATCH_1} ${_pkg_version}")
            endif()
        endif()
        set(${out} "${_result}" PARENT_SCOPE)
    endfunction()

    set(LUMETRA_LIBUSB_REAL "")
    set(_libusb_version "")
    set(_libusb_package "")
    _lumetra_debian_package("${LUMETRA_DFU_UTIL_REAL}" _dfu_util_package)
    if(APPLE)
        set(LUMETRA_LIBUSB_NAME "libusb-1.0.0.dylib")
    else()
        set(LUMETRA_LIBUSB_NAME "libusb-1.0.so.0")
    endif()
    if(LUMETRA_CARRY_DFU_UTIL)
        if(NOT APPLE)
            # The library dfu-util really loads, not just any libusb on the system.
            execute_process(COMMAND ldd "${LUMETRA_DFU_UTIL_REAL}"
                            OUTPUT_VARIABLE _ldd_out ERROR_QUIET RESULT_VARIABLE _ldd_rc)
            if(_ldd_rc EQUAL 0 AND _ldd_out MATCHES "libusb-1\\.0[^ \t\n]* => ([^ \t\n]+)")
                set(_libusb "${CMAKE_MATCH_1}")
            endif()
        endif()
        if(NOT _libusb)
            find_library(LUMETRA_LIBUSB_LIBRARY NAMES usb-1.0
                         DOC "The libusb 1.0 library that the carried dfu-util loads")
            set(_libusb "${LUMETRA_LIBUSB_LIBRARY}")
        endif()
        if(NOT _libusb OR NOT EXISTS "${_libusb}")
            message(FATAL_ERROR
                "The libusb 1.0 library of ${LUMETRA_DFU_UTIL_PROGRAM} was not found. "
                "Install Debian's libusb-1.0-0 package or set LUMETRA_LIBUSB_LIBRARY.")
        endif()
        get_filename_component(LUMETRA_LIBUSB_REAL "${_libusb}" REALPATH)
        _lumetra_debian_package("${LUMETRA_LIBUSB_REAL}" _libusb_package)
        # The library's own account of its version.
        try_run(_probe_rc _probe_built "${CMAKE_BINARY_DIR}/libusb_version_probe"
                "${CMAKE_CURRENT_LIST_DIR}/libusb_version.cpp"
                LINK_LIBRARIES ${CMAKE_DL_LIBS}
                RUN_OUTPUT_VARIABLE _probe_out
                ARGS "${LUMETRA_LIBUSB_REAL}")
        if(_probe_built AND _probe_rc EQUAL 0 AND _probe_out MATCHES "^([0-9.]+)")
            set(_libusb_version "${CMAKE_MATCH_1}")
        else()
            message(WARNING "The version of ${LUMETRA_LIBUSB_REAL} could not be read: ${_probe_out}")
        endif()
        message(STATUS "Carried dfu-util: ${LUMETRA_DFU_UTIL_REAL}, libusb: ${LUMETRA_LIBUSB_REAL}")
    else()
        message(STATUS "The program runs the installed ${LUMETRA_DFU_UTIL_PROGRAM} and carries no dfu-util")
    endif()
    set(LUMETRA_DFU_UTIL_NAME "dfu-util")
    set(LUMETRA_LIBUSB_CARRIED_NAME "${LUMETRA_LIBUSB_NAME}")
endif()

# A C++ string literal of a CMake string.
function(_lumetra_literal value out)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
_lumetra_literal("${LUMETRA_DFU_UTIL_TESTED_VERSION}" LUMETRA_FACT_TESTED_VERSION)
_lumetra_literal("${LUMETRA_DFU_UTIL_PROGRAM}" LUMETRA_FACT_PROGRAM)
_lumetra_literal("${LUMETRA_DFU_UTIL_REAL}" LUMETRA_FACT_PROGRAM_REAL)
_lumetra_literal("${_dfu_util_package}" LUMETRA_FACT_PROGRAM_PACKAGE)
_lumetra_literal("${LUMETRA_LIBUSB_REAL}" LUMETRA_FACT_LIBUSB_REAL)
_lumetra_literal("${_libusb_version}" LUMETRA_FACT_LIBUSB_VERSION)
_lumetra_literal("${_libusb_package}" LUMETRA_FACT_LIBUSB_PACKAGE)
set(LUMETRA_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/dfu_util_facts.h.in"
               "${LUMETRA_GENERATED_DIR}/dfu_util_facts.h" @ONLY)
