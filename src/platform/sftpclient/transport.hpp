#pragma once
// The byte stream an SFTP client runs over: an SSH channel of the "sftp" subsystem, or in tests
// the standard input and output of an sftp-server process.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnvale::platform::sftpclient {

class Transport {
 public:
  enum class RecvStatus { Data, TimedOut, Closed };

  virtual ~Transport() = default;
  // Sends every byte or fails with a display text. Called under the client's send lock.
  virtual Result<void> send(std::string_view bytes) = 0;
  // The same for a buffer the transport may keep (a channel queues it without copying).
  virtual Result<void> send_owned(std::string bytes) { return send(bytes); }
  // Appends whatever arrives to `out`, waiting until the deadline. Closed (with the reason in
  // `reason` when known) once the stream has ended; called from one thread only.
  virtual RecvStatus recv(std::string& out, std::chrono::steady_clock::time_point deadline, std::string& reason) = 0;
  // Ends the stream; a recv in progress returns Closed soon after. Safe to call more than once.
  virtual void close() = 0;
};

}  // namespace tarnvale::platform::sftpclient
