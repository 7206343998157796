# Sources of the driver connection, command transport and command exports.
set(KAVRIX_COMMAND_SOURCES
  src/driver/driver_connection.cpp
)
