# --- dfu-util driver: reading a unit, transfer, carried firmware, self-test --
# Simulator mode: every command runs the simulator script.
lumetra_test(tst_driver_sim
    SOURCES tst_driver_sim.cpp driver_sim_unit.h
    LIBS lumetra_sim lumetra_dfu lumetra_resources lumetra_test_platform
    DEFINES FAKE_CHILD="$<TARGET_FILE:fake_child>" DEPENDS fake_child
    TIMEOUT 300)
# The download of slow_write outlasts the runner's first wait; on its own so
# that it runs beside the others.
lumetra_test(tst_driver_slow_write
    SOURCES tst_driver_slow_write.cpp driver_sim_unit.h
    LIBS lumetra_sim lumetra_dfu lumetra_resources
    TIMEOUT 300)
# A service build: the build switch is compiled in again with the switch on,
# in this test only.
lumetra_test(tst_driver_service_build
    SOURCES tst_driver_service_build.cpp service_build_switch.cpp driver_sim_unit.h
    LIBS lumetra_sim lumetra_dfu lumetra_resources
    TIMEOUT 300)
# Real-device mode: the real dfu-util (extracted, or the installed one), no unit attached.
lumetra_test(tst_driver_real
    SOURCES tst_driver_real.cpp
    LIBS lumetra_dfu lumetra_resources lumetra_test_platform
    DEFINES FAKE_CHILD="$<TARGET_FILE:fake_child>"
    DEPENDS fake_child)
# --- end of dfu-util driver --------------------------------------------------
# The carried dfu-util loads the carried libusb (the loader's own account).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND LUMETRA_CARRY_DFU_UTIL)
    lumetra_test(tst_carried_libusb
        SOURCES tst_carried_libusb.cpp
        LIBS lumetra_dfu lumetra_resources)
endif()
