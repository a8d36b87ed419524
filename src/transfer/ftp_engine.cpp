// The transfer engine of an FTP session: the queue's transfers on pooled connections
// (transfer/ftp_stream.cpp), whole-file streams on the primary control connection under the FTP
// retry rule, and lexical path sameness per server.
#include <vector>

#include <fmt/format.h>

#include "ftp/session.hpp"
#include "ftp/whole_file.hpp"
#include "platform/text/text.hpp"
#include "remote/fs.hpp"
#include "remote/operations.hpp"
#include "transfer/engine.hpp"
#include "transfer/ftp_stream.hpp"
#include "transfer/remote_to_remote.hpp"

namespace tarnvale::transfer {
namespace {

using ftp::ActiveFtpSession;
using ftp::FtpClientStream;

// The loops in read_on and write_on test for a stop once per chunk, so a larger value means fewer
// turns but a longer wait before a cancel is noticed.
constexpr std::size_t DATA_CHUNK = 65536;

Error not_connected() { return ftp::io_error("not connected"); }

// Holds nothing but the shared session. Queued transfers go to the ftp_stream functions, while
// read_stream and write_stream run the static helpers read_on and write_on, which touch just the
// connection they are handed. Both servers' engines meet in same_server_as, which is why the class
// type itself matters there.
class FtpEngine final : public TransferEngine {
 public:
  explicit FtpEngine(std::shared_ptr<ActiveFtpSession> session) : session_(std::move(session)) {}

  Result<void> download(base::AppHandle& app, const CancelTest& cancelled, const DownloadRequest& req,
                        const TransferOptions& options) override {
    FtpStreamRequest fr{req.transfer_id, req.local_path, req.remote_path, req.conflict_action, req.ftp_mode,
                        req.file_size};
    FtpStreamOptions fo;
    // The clock is the one option carried over; the remaining fields of FtpStreamOptions keep
    // their defaults.
    fo.clock = options.clock;
    return ftp_download(*session_, app, cancelled, fr, fo);
  }

  Result<void> upload(base::AppHandle& app, const CancelTest& cancelled, const UploadRequest& req,
                      const TransferOptions& options) override {
    // An FTP upload measures its local file.
    FtpStreamRequest fr{req.transfer_id, req.local_path, req.remote_path, req.conflict_action, req.ftp_mode,
                        std::nullopt};
    FtpStreamOptions fo;
    fo.clock = options.clock;
    return ftp_upload(*session_, app, cancelled, fr, fo);
  }

  Result<void> upload_descriptor(int fd, const std::string& remote_path, const std::optional<std::string>& parent,
                                 const CancelTest& cancelled) override {
    if (parent) remote::ensure_dir(*remote::ftp_fs(session_), *parent);
    return ftp_upload_descriptor(*session_, fd, remote_path, cancelled);
  }

  Result<void> read_stream(const std::string& path, const ChunkSink& sink, const StopTest& stop) override {
    // The whole of read_on sits inside one with_primary_ptr call, so the type setting, the size
    // query and the retrieval share one connection. Splitting them over several calls would lose
    // that.
    return session_->retry_once<void>(
        "read_stream", [&] { return session_->with_primary_ptr([&](FtpClientStream* c) { return read_on(c, path, sink, stop); }); },
        ActiveFtpSession::Renew::AfterAnyFailure);
  }

  Result<void> write_stream(const std::string& path, const ChunkSource& source, const StopTest& stop) override {
    return session_->retry_once<void>(
        "write_stream",
        [&] { return session_->with_primary_ptr([&](FtpClientStream* c) { return write_on(c, path, source, stop); }); },
        ActiveFtpSession::Renew::AfterAnyFailure);
  }

  Result<void> replace(const std::string& from, const std::string& to) override {
    // RNFR / RNTO: the servers rename over an existing file in one step.
    return session_->rename(from, to);
  }

  // Another engine class is a different server by definition. The same session object settles it
  // at once; otherwise host, port and user must all agree. Host names are compared without ASCII
  // case, so "HOST" and "host" on port 21 match, while a different user does not, since a login
  // can land in a different folder tree.
  bool same_server_as(const TransferEngine& other) const override {
    auto* o = dynamic_cast<const FtpEngine*>(&other);
    if (!o) return false;
    const auto& a = *session_;
    const auto& b = *o->session_;
    return &a == &b || (platform::text::ascii_iequals(a.host, b.host) && a.port == b.port && a.username == b.username);
  }

  std::optional<std::string> comparable_path(const std::string& path) override {
    return ftp_comparable_path(path, session_->working_dir());
  }
  // Goes together with file_identity below: there is no identity to compare, so sameness rests on
  // comparable_path.
  bool paths_decide_sameness() const override { return true; }
  std::optional<std::string> file_identity(const std::string&) override { return std::nullopt; }
  // Three outcomes must stay apart: a failed check is an error, a missing file is a success
  // holding an empty optional, and an existing file, even one of 0 bytes, is a success holding its
  // size.
  Result<std::optional<uint64_t>> size_at(const std::string& path) override {
    auto at = session_->check_file_exists(path);
    if (!at) return at.failure();
    if (!at.value().exists) return std::optional<uint64_t>();
    return std::optional<uint64_t>(at.value().size);
  }

  // Gives back a default result without contacting the server. As streams_to is also false,
  // streamed_copy has nothing to offer but an error.
  ServerCopyResult server_side_copy(ProgressReporter&, const std::string&, const std::string&, uint64_t,
                                    std::chrono::milliseconds) override {
    return {};
  }
  bool streams_to(const TransferEngine&) const override { return false; }
  Result<void> streamed_copy(const CancelTest&, ProgressReporter&, TransferEngine&, const std::string&,
                             const std::string&, ConflictAction, uint64_t, bool) override {
    return make_error("FTP sessions copy through a local file");
  }

 private:
  static Result<void> read_on(FtpClientStream* conn, const std::string& path, const ChunkSink& sink,
                              const StopTest& stop) {
    // Binary type comes before the size query and the retrieval. In ASCII type line ends may be
    // converted on the way, and the byte count could then differ from the stated size tested at
    // the end.
    if (auto t = ftp::set_binary_type(conn); !t) return t;
    FtpClientStream& c = *conn;
    // The size the server states, when it does: fewer bytes than that is a cut file.
    std::optional<uint64_t> size;
    // A server that refuses the size query does not fail the download; `size` stays empty and the
    // final length test is skipped.
    if (auto n = c.size(path)) size = n.value();
    auto data = c.retr(path);
    if (!data) return ftp::fail(fmt::format("Failed to retrieve file '{}': {}", path, data.error()), data.failure());
    std::vector<char> chunk(DATA_CHUNK);
    uint64_t received = 0;
    for (;;) {
      // An empty `stop` means the stream can't be cancelled, so it is tested before being called.
      // Leaving early hands the data connection to abandon rather than finish, because the
      // transfer has not run to its end.
      if (stop && stop()) {
        c.abandon(std::move(data.value()));
        return ftp::fail(TRANSFER_CANCELLED);
      }
      auto n = data.value()->read(chunk.data(), chunk.size());
      if (!n) {
        c.abandon(std::move(data.value()));
        return ftp::fail(fmt::format("Failed to stream file '{}': {}", path, n.error()), n.failure());
      }
      if (n.value() == 0) break;
      // The sink's own error is passed on unchanged, without the "Failed to stream" prefix, so the
      // caller can tell its own failure from a network one.
      if (auto w = sink(std::string_view(chunk.data(), n.value())); !w) {
        c.abandon(std::move(data.value()));
        return w;
      }
      received += n.value();
    }
    // Reached after the end of the data. It runs before the length test, so the transfer is closed
    // on the control connection even when the file turns out short.
    if (auto f = c.finish(std::move(data.value())); !f) {
      return ftp::fail(fmt::format("Failed to finalize FTP download: {}", f.error()), f.failure());
    }
    // With a stated size of 200000 and 131072 bytes received, this fails although the data ended
    // normally. More bytes than stated are accepted, as a file may grow between the two commands.
    if (size && received < *size) return ftp::fail(fmt::format("FTP download ended after {} of {} bytes", received, *size));
    return ok();
  }

  static Result<void> write_on(FtpClientStream* conn, const std::string& path, const ChunkSource& source,
                               const StopTest& stop) {
    // Must come first: the folder step below dereferences the pointer before set_binary_type sees
    // it.
    if (!conn) return ftp::fail(fmt::format("FTP failed to set binary mode: {}", not_connected().message), not_connected());
    // STOR does not create folders, so the parent has to be in place before it is sent.
    if (auto parent = ftp::upload_parent_folder(path)) ftp::make_dirs_on(*conn, *parent);
    if (auto t = ftp::set_binary_type(conn); !t) return t;
    FtpClientStream& c = *conn;
    auto data = c.stor(path);
    if (!data) return ftp::fail(fmt::format("Failed to upload file '{}': {}", path, data.error()), data.failure());
    std::vector<char> chunk(DATA_CHUNK);
    for (;;) {
      if (stop && stop()) {
        c.abandon(std::move(data.value()));
        return ftp::fail(TRANSFER_CANCELLED);
      }
      // Returning 0 is the source's end mark, so a source that has no data yet must wait rather
      // than return 0. Its errors, like the sink's in read_on, go back without a prefix.
      auto n = source(chunk.data(), chunk.size());
      if (!n) {
        c.abandon(std::move(data.value()));
        return n.failure();
      }
      if (n.value() == 0) break;
      if (auto w = data.value()->write(std::string_view(chunk.data(), n.value())); !w) {
        c.abandon(std::move(data.value()));
        return ftp::fail(fmt::format("Failed to stream upload file '{}': {}", path, w.error()), w.failure());
      }
    }
    // Reached just when the source has ended by itself; a stop, a source error or a write error
    // has abandoned the transfer before this point.
    return ftp::finish_upload(c, std::move(data.value()), path, "Failed to finalize FTP upload file '{}': {}");
  }

  // Shared ownership keeps the session alive as long as the engine. It is dereferenced without a
  // test, so it must not be null.
  std::shared_ptr<ActiveFtpSession> session_;
};

}  // namespace

std::shared_ptr<TransferEngine> ftp_engine(std::shared_ptr<ftp::ActiveFtpSession> session) {
  return std::make_shared<FtpEngine>(std::move(session));
}

}  // namespace tarnvale::transfer
