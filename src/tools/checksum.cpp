#include "tools/checksum.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "ftp/session.hpp"
#include "platform/text/text.hpp"
#include "remote/target.hpp"
#include "ssh/sftp_channels.hpp"
#include "tools/tool_frame.hpp"

namespace tarnvale::tools {

namespace text = platform::text;
namespace sc = platform::sftpclient;

namespace {
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

bool is_md5(std::string_view algorithm) { return text::ascii_iequals(algorithm, "md5"); }

std::string checksum_command(std::string_view path, bool md5) {
  const std::string p = shell_quote(path);
  if (md5) return fmt::format("md5sum -- {0} 2>/dev/null || md5 -q -- {0} 2>/dev/null", p);
  return fmt::format("sha256sum -- {0} 2>/dev/null || shasum -a 256 -- {0} 2>/dev/null", p);
}

std::optional<std::string> shell_checksum_answer(std::string_view output, bool md5) {
  std::string_view w = first_word(output);
  // md5sum marks a name holding "\" or a line break with a leading backslash.
  if (!w.empty() && w.front() == '\\') w.remove_prefix(1);
  if (w.size() != (md5 ? 32u : 64u)) return std::nullopt;
  std::string digest;
  for (char c : w) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    digest += c;
  }
  return digest;
}

Result<std::string> calculate_remote_sftp_checksum(sc::Client& sftp, std::string_view path, bool md5) {
  auto f = sftp.open(path, sc::FXF_READ);
  if (!f) return make_error(fmt::format("Failed to open remote file '{}': {}", path, f.error().text), f.error());
  auto& file = f.value();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md5 ? EVP_md5() : EVP_sha256(), nullptr) != 1) {
    return make_error("Failed to read remote file: digest unavailable");
  }
  std::vector<char> buf(tool_limits().checksum_buffer);
  while (true) {
    auto n = file->read(buf.data(), buf.size());
    if (!n) return make_error(fmt::format("Failed to read remote file: {}", n.error().text), n.error());
    if (n.value() == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), n.value());
  }
  (void)file->close();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> calculate_remote_checksum(const remote::Target& t, std::string_view path,
                                              std::string_view algorithm) {
  const bool md5 = is_md5(algorithm);
  const std::string p = normalize_tool_path(path);
  if (!t.fs->can_run_commands()) {
    // On FTP the file is downloaded and digested as it arrives, the path sent as given.
    return remote::guarded(
        [&]() -> Result<std::string> { return t.ftp->calculate_checksum(std::string(path), std::string(algorithm)); });
  }
  auto& session = t.ssh;
  if (remote::has_nul(p)) return make_error(remote::REMOTE_INVALID_PATH_TEXT);
  auto r = run_tool_command(*session, checksum_command(p, md5), tool_limits().checksum_timeout);
  if (r && exited_ok(*r)) {
    if (auto answer = shell_checksum_answer(r->output, md5)) return *answer;
  }
  // No usable answer from the server's tools: digest the file here.
  auto sftp = ssh::get_sftp(*session);
  if (!sftp) return make_error(sftp.error());
  return calculate_remote_sftp_checksum(*sftp.value(), p, md5);
}

}  // namespace tarnvale::tools
