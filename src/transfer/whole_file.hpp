#pragma once
// Whole-file work written once over the transfer engines' streams (transfer/engine.hpp): a file to
// and from a local path (download_whole_file, upload_whole_file in download.hpp / upload.hpp), a
// checksum by reading the file, and the copy of one file through a private local file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "remote/target.hpp"
#include "transfer/download.hpp"
#include "transfer/engine.hpp"
#include "transfer/upload.hpp"

namespace tarnvale::transfer {

// The MD5 (`md5`) or SHA-256 digest of a remote file, hexadecimal, from its bytes read here. A
// transfer the server does not confirm complete is a failure, never the digest of a prefix.
Result<std::string> checksum_by_reading(TransferEngine& engine, const std::string& path, bool md5);

struct LocalCopyRequest {
  std::string src_path;
  std::string dest_path;
  std::filesystem::path temp_dir;  // where the local file goes; empty: the system temporary folder
  std::string temp_prefix;         // name prefix of its private folder
};

// One file from `source` to `dest` through a private local file (0600 in a 0700 folder), removed
// on every path. The destination is written under a hidden sibling name and renamed over
// `dest_path` once every byte is acknowledged, so a failure or a cancel leaves what was there
// whole (it may be the source itself, a hard link of it); the sibling is removed then. Answers the
// number of bytes copied; `stop` is asked between chunks of both legs and between them.
Result<uint64_t> copy_through_local_file(const remote::Target& source, const remote::Target& dest,
                                         const LocalCopyRequest& request, const StopTest& stop = {});

}  // namespace tarnvale::transfer
