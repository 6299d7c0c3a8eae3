# The program's own sources: the receiver and the serial port driver. The
# one list that the Linux build, GRABVAR.EXE (platform/dos) and the fuzz
# target (fuzz/) compile; each links it with its own platform and entry.
set(GRABVAR_PROGRAM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../receiver/grabvar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../serial/serial.cpp)
