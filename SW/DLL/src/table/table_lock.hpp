// Holds the lock of the table this process works on for one update or read.
#pragma once

#include <pthread.h>

#include <cerrno>

#include "table/device_table.hpp"
#include "table/table_layout.hpp"

namespace kavrix::lib {

class TableLock {
 public:
  TableLock() noexcept {
    for (;;) {
      TableLayout& table = device_table();
      int rc = pthread_mutex_lock(&table.lock);
      // A process died holding the lock. Each update is a few fields, so
      // the table is usable; mark the lock consistent and go on.
      if (rc == EOWNERDEAD) {
        rc = pthread_mutex_consistent(&table.lock);
        if (rc != 0) pthread_mutex_unlock(&table.lock);
      }
      if (rc == 0) {
        table_ = &table;
        return;
      }
      // The lock is broken for good (not recoverable, say): going on
      // without it would let every process edit the slots unlocked. This
      // process falls back to a private table and locks that instead.
      table_lock_failed(table, rc);
      if (&device_table() == &table) return;  // no other table to take
    }
  }
  ~TableLock() {
    if (table_ != nullptr) pthread_mutex_unlock(&table_->lock);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  // The table this lock holds.
  TableLayout& table() noexcept { return table_ != nullptr ? *table_ : device_table(); }

 private:
  TableLayout* table_ = nullptr;
};

}  // namespace kavrix::lib
