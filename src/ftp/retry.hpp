#pragma once
// The one retry rule of FTP work, transfers and operations alike: an attempt that lost its
// connection is made once more, on a renewed connection, only while no transfer of it had begun
// (no data connection of it got the server's go-ahead, so no byte of it moved and no file was
// touched). After that a loss is the answer: never a silent second transfer, nor a "skip" of the
// attempt's own partial file.
#include <cstdint>

#include "base/result.hpp"

namespace tarnvale::ftp {

// Transfers (RETR, STOR, LIST, MLSD) that got their preliminary reply on this thread so far.
uint64_t transfers_begun_on_this_thread();

// One attempt, from its construction on; an attempt runs on one thread from start to end.
class FtpAttempt {
 public:
  FtpAttempt() : start_(transfers_begun_on_this_thread()) {}
  bool transfer_begun() const { return transfers_begun_on_this_thread() != start_; }
  // Whether the attempt, failed with `e`, may be made once more.
  bool may_retry(const Error& e) const { return e.connection_lost() && !transfer_begun(); }
  template <class T>
  bool may_retry(const Result<T>& r) const {
    return !r && may_retry(r.failure());
  }

 private:
  uint64_t start_;
};

}  // namespace tarnvale::ftp
