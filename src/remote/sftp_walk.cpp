// The listings of a tree walk over one SFTP client: each listing an outstanding request of its own
// on the client's channel, as many at once as the walk asks for.
#include <fmt/format.h>

#include "platform/sftpclient/client.hpp"
#include "remote/fs.hpp"
#include "remote/paths.hpp"

namespace tarnvale::remote {
namespace sc = platform::sftpclient;
namespace {

std::vector<files::RemoteEntry> walk_entries(const std::string& folder, const std::vector<sc::NameEntry>& names) {
  std::vector<files::RemoteEntry> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    if (n.filename == "." || n.filename == "..") continue;
    files::RemoteEntry e;
    e.name = n.filename;
    e.path = join_remote(folder, n.filename);
    e.is_dir = n.attrs.is_dir();  // the entry itself: a link to a folder is no folder here
    e.is_symlink = n.attrs.is_symlink();
    e.size = n.attrs.size.value_or(0);
    out.push_back(std::move(e));
  }
  return out;
}

class SftpWalkLister final : public WalkLister {
 public:
  SftpWalkLister(std::shared_ptr<sc::Client> client, std::size_t most)
      : client_(std::move(client)), width_(std::max<std::size_t>(most, 1)) {}

  std::size_t width() const override { return width_; }

  Result<WalkRoot> root(const std::string& path) override {
    auto listing = client_->read_dir(path);
    if (listing) return WalkRoot{true, path, 0, walk_entries(path, listing.value())};
    auto attrs = client_->stat(path);
    if (!attrs) {
      return make_error(fmt::format("Failed to access remote path '{}' (read_dir: {}, stat: {})", path,
                                    listing.error().text, attrs.error().text));
    }
    if (attrs.value().is_dir()) {
      return make_error(fmt::format("Failed to read remote directory '{}': {}", path, listing.error().text));
    }
    return WalkRoot{false, path, attrs.value().size.value_or(0), std::nullopt};
  }

  Result<std::vector<files::RemoteEntry>> list(const std::string& folder) override {
    auto listing = client_->read_dir(folder);
    if (!listing) return make_error(listing.error().text, listing.error());
    return walk_entries(folder, listing.value());
  }

  void finish(bool) override {}

 private:
  std::shared_ptr<sc::Client> client_;
  std::size_t width_;
};

}  // namespace

std::shared_ptr<WalkLister> sftp_walk_lister(std::shared_ptr<sc::Client> client, std::size_t most) {
  return std::make_shared<SftpWalkLister>(std::move(client), most);
}

}  // namespace tarnvale::remote
