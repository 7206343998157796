// For probe processes: takes the shared table's lock the way the library
// does and keeps it, so that a test can kill the process while it holds the
// lock.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "table/table_layout.hpp"

namespace kavrix::test {

// 0 once the lock is held (also when an earlier holder died with it);
// otherwise a negative step number or the pthread error.
inline int seize_table_lock() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg == nullptr) return -1;
  const std::string path = std::string(xdg) + "/kavrix/table";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -2;
  void* map = ::mmap(nullptr, sizeof(kavrix::lib::TableLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return -3;
  auto* table = static_cast<kavrix::lib::TableLayout*>(map);
  const int rc = pthread_mutex_lock(&table->lock);
  return rc == EOWNERDEAD ? 0 : rc;
}

}  // namespace kavrix::test
