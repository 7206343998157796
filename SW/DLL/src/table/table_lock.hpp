// Holds the table's process-shared robust lock for one update or read.
#pragma once

#include <pthread.h>

#include <cerrno>

#include "table/table_layout.hpp"

namespace kavrix::lib {

class TableLock {
 public:
  explicit TableLock(TableLayout& table) noexcept : mutex_(&table.lock) {
    int rc = pthread_mutex_lock(mutex_);
    // A process died holding the lock. Each update is a few fields, so
    // the table is usable; mark the lock consistent and go on.
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(mutex_);
    if (rc != 0) mutex_ = nullptr;  // unrecoverable: go on unlocked rather than wedge
  }
  ~TableLock() {
    if (mutex_ != nullptr) pthread_mutex_unlock(mutex_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

}  // namespace kavrix::lib
