# Sources of the driver connection, command transport and command exports.
set(KAVRIX_COMMAND_SOURCES
  src/driver/driver_connection.cpp
  src/transport/command_frame.cpp
  src/transport/uis_tx.cpp
  src/exports/adc_commands.cpp
  src/exports/fifo.cpp
  src/exports/device_info.cpp
  src/exports/dfu.cpp
)
