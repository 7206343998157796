# Sources of the library frame, log, shared table, monitor and open/close.
set(KAVRIX_CORE_SOURCES)
