/*
 * Keeps accepted host keys in a JSON file and judges a presented key against them. Parsing runs in
 * two steps: TreeBuilder turns the text into Nodes, then read_hosts_object and read_entry check
 * their shape and fill a KnownHosts. check and trust find the file through store_path and go on to
 * check_at and trust_at, which hold file_lock() while they work on it. Saving writes a sibling
 * file and renames it over the store. preferred_host_key_algorithms turns the stored entries into
 * a negotiation order.
 */
#include "ssh/known_hosts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"

namespace tarnvale::ssh::known_hosts {
namespace {

namespace fs = std::filesystem;
namespace text = platform::text;

// libssh 0.10's default host-key preference (client side), used after the stored algorithms.
constexpr std::string_view LIBSSH_DEFAULT_HOSTKEYS[] = {
    "ssh-ed25519",        "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",       "rsa-sha2-256",
};

// A JSON value with every object member kept in order, duplicates included, so that the strict
// rules of the format (a repeated "hosts", a key repeated in an entry) can be told apart.
struct Node {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  std::string str;
  std::vector<Node> elems;
  std::vector<std::pair<std::string, Node>> members;
  Node() = default;
  explicit Node(Type t) : type(t) {}
};

// Builds the Node tree from parser events, with the innermost open container on top of stack_. For
// {"hosts":{}} the outer object becomes root and is pushed, key() holds "hosts" back, the inner
// object is placed under that name and pushed, and two closes empty the stack.
class TreeBuilder : public nlohmann::json::json_sax_t {
 public:
  Node root;
  bool null() override { return put(Node{Node::Type::Null}); }
  bool boolean(bool) override { return put(Node{Node::Type::Bool}); }
  bool number_integer(number_integer_t) override { return put(Node{Node::Type::Number}); }
  bool number_unsigned(number_unsigned_t) override { return put(Node{Node::Type::Number}); }
  bool number_float(number_float_t, const string_t&) override { return put(Node{Node::Type::Number}); }
  bool string(string_t& s) override {
    Node n{Node::Type::String};
    n.str = std::move(s);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Type::Object); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Places a finished value into its parent (or as the root); returns a pointer to it.
  Node* place(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* parent = stack_.back();
    if (parent->type == Node::Type::Array) {
      parent->elems.push_back(std::move(n));
      return &parent->elems.back();
    }
    parent->members.emplace_back(std::move(pending_key_), std::move(n));
    return &parent->members.back().second;
  }
  bool put(Node n) {
    place(std::move(n));
    return true;
  }
  bool open(Node::Type t) {
    Node* p = place(Node{t});
    stack_.push_back(p);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // Pointers stay valid: a container is only appended to while it is the innermost open one,
  // and its parent is not appended to until it is closed.
  std::vector<Node*> stack_;
  std::string pending_key_;
};

// Accepts ["ssh-ed25519", "SHA256:..."] as well as an object with both names. Other names in the
// object are ignored, but a repeat of any name rejects the entry.
std::optional<HostKeyEntry> read_entry(const Node& n) {
  if (n.type == Node::Type::Array) {
    if (n.elems.size() != 2 || n.elems[0].type != Node::Type::String || n.elems[1].type != Node::Type::String) {
      return std::nullopt;
    }
    return HostKeyEntry{n.elems[0].str, n.elems[1].str};
  }
  if (n.type != Node::Type::Object) return std::nullopt;
  std::set<std::string> seen;
  std::optional<std::string> algorithm, fingerprint;
  for (const auto& [k, v] : n.members) {
    if (!seen.insert(k).second) return std::nullopt;  // a key repeated within the entry
    if (k == "algorithm" || k == "fingerprint") {
      if (v.type != Node::Type::String) return std::nullopt;
      (k == "algorithm" ? algorithm : fingerprint) = v.str;
    }
  }
  if (!algorithm || !fingerprint) return std::nullopt;
  return HostKeyEntry{*algorithm, *fingerprint};
}

std::optional<KnownHosts> read_hosts_object(const Node& n) {
  if (n.type != Node::Type::Object) return std::nullopt;
  KnownHosts out;
  for (const auto& [id, list] : n.members) {
    if (list.type != Node::Type::Array) return std::nullopt;
    std::vector<HostKeyEntry> entries;
    for (const auto& e : list.elems) {
      auto entry = read_entry(e);
      // One bad entry rejects the whole store, so trust_at sees a damaged file and backs it up
      // rather than saving it back without that entry.
      if (!entry) return std::nullopt;
      entries.push_back(std::move(*entry));
    }
    out.hosts[id] = std::move(entries);  // a repeated host id: the later list wins
  }
  return out;
}

std::string sys_error(int err) { return std::strerror(err); }

// Writes the whole of data or returns an error. Mode 0600 lets only the owner read and write a
// newly created file.
Result<void> write_file_private(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(sys_error(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return make_error(sys_error(e));
    }
    // write() may take less than asked: after 300 of 500 bytes the next call starts at offset 300
    // with 200 left.
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this result counts too.
  if (::close(fd) != 0) return make_error(sys_error(errno));
  return ok();
}

// Swaps the last extension: "a.json" with "json.tmp" gives "a.json.tmp". The result stays in the
// same directory, as the rename in save_to needs both names on one file system.
fs::path sibling_with_extension(const fs::path& path, const char* ext) {
  fs::path p = path;
  p.replace_extension(ext);
  return p;
}

// Copies an unparsable store aside before it is overwritten, so a damaged file is never lost.
Result<void> back_up_unparsable(const fs::path& path) {
  std::error_code ec;
  fs::copy_file(path, sibling_with_extension(path, "json.bak"), fs::copy_options::overwrite_existing, ec);
  if (ec) return make_error(fmt::format("Failed to back up unreadable known hosts file: {}", ec.message()));
  return ok();
}

}  // namespace

// Not recursive: code that holds it must not call check_at, trust_at or the AppHandle form of
// preferred_host_key_algorithms, which lock it themselves.
std::mutex& file_lock() {
  static std::mutex FILE_LOCK;
  return FILE_LOCK;
}

// nullopt means damaged text, while an empty store means valid text with no hosts, and load_from
// passes that difference on. Two layouts are read: an object with "hosts", and an array whose
// single element is the hosts object itself; {} and [] both give an empty store.
std::optional<KnownHosts> KnownHosts::parse(std::string_view data) {
  if (!text::is_valid_utf8(data)) return std::nullopt;
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(data.begin(), data.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
  } catch (...) {
    return std::nullopt;
  }
  if (!parsed) return std::nullopt;
  const Node& root = builder.root;
  if (root.type == Node::Type::Array) {
    if (root.elems.empty()) return KnownHosts{};
    if (root.elems.size() > 1) return std::nullopt;
    return read_hosts_object(root.elems[0]);
  }
  if (root.type != Node::Type::Object) return std::nullopt;
  const Node* hosts = nullptr;
  for (const auto& [k, v] : root.members) {
    if (k != "hosts") continue;  // unknown top-level keys are ignored
    if (hosts) return std::nullopt;  // "hosts" given twice
    hosts = &v;
  }
  if (!hosts) return KnownHosts{};
  return read_hosts_object(*hosts);
}

KnownHosts KnownHosts::load_from(const fs::path& path, LoadState* state) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    // A file that is there but cannot be opened counts as Unparsable, so trust_at does not take it
    // for a missing one and replace it without a backup.
    if (state) *state = exists ? LoadState::Unparsable : LoadState::Missing;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    if (state) *state = LoadState::Unparsable;
    return {};
  }
  auto parsed = parse(ss.str());
  if (state) *state = parsed ? LoadState::Parsed : LoadState::Unparsable;
  return parsed ? std::move(*parsed) : KnownHosts{};
}

std::string KnownHosts::to_pretty_json() const {
  nlohmann::ordered_json hosts_obj = nlohmann::ordered_json::object();
  for (const auto& [id, entries] : hosts) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["algorithm"] = e.algorithm;
      o["fingerprint"] = e.fingerprint;
      list.push_back(std::move(o));
    }
    hosts_obj[id] = std::move(list);
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["hosts"] = std::move(hosts_obj);
  return root.dump(2);
}

Result<void> KnownHosts::save_to(const fs::path& path) const {
  std::string data;
  // dump() throws on strings that are not valid UTF-8; the text is built first so that this
  // failure touches no file.
  try {
    data = to_pretty_json();
  } catch (const std::exception& e) {
    return make_error(fmt::format("Failed to serialize known hosts: {}", e.what()));
  }
  fs::path tmp = sibling_with_extension(path, "json.tmp");
  if (auto w = write_file_private(tmp, data); !w) {
    return make_error(fmt::format("Failed to write known hosts: {}", w.error()));
  }
  // The rename replaces the store in one step; a failed rename leaves the old file as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return make_error(fmt::format("Failed to persist known hosts: {}", sys_error(errno)));
  }
  return ok();
}

// Leaves one entry per algorithm, the new one last. With ed25519:A, rsa:B stored, trusting
// ed25519:C gives rsa:B, ed25519:C, so rsa:B becomes the first key, which lookup falls back on.
void KnownHosts::trust(const std::string& id, const std::string& algorithm, const std::string& fingerprint) {
  auto& list = hosts[id];
  std::erase_if(list, [&](const HostKeyEntry& e) { return e.algorithm == algorithm; });
  list.push_back(HostKeyEntry{algorithm, fingerprint});
}

Result<fs::path> store_path_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return make_error(fmt::format("Failed to create app data directory: {}", ec.message()));
  }
  return dir / STORE_FILE_NAME;
}

Result<fs::path> store_path(base::AppHandle& app) {
  fs::path dir;
  try {
    dir = app.app_data_dir();
  } catch (const std::exception& e) {
    return make_error(fmt::format("Failed to get app data directory: {}", e.what()));
  }
  // An empty folder would make the store path relative to the working directory.
  if (dir.empty()) return make_error("Failed to get app data directory: no data folder");
  return store_path_in(dir);
}

// Look-ups and saves must use ids built here, or spellings of one host would get separate entries:
// " Example.COM" with port 22 gives "example.com:22".
std::string host_id(std::string_view host, uint16_t port) {
  return fmt::format("{}:{}", text::to_lower(text::trim(host)), port);
}

HostKeyStatus lookup(const KnownHosts& store, const std::string& id, const std::string& algorithm,
                     const std::string& fingerprint) {
  auto it = store.hosts.find(id);
  if (it == store.hosts.end() || it->second.empty()) return {HostKeyStatus::Kind::Unknown, {}};
  for (const auto& e : it->second) {
    if (e.algorithm != algorithm) continue;
    if (e.fingerprint == fingerprint) return {HostKeyStatus::Kind::Trusted, {}};
    return {HostKeyStatus::Kind::Changed, e.fingerprint};
  }
  // A known host presenting a key of another algorithm is not silently new: report it as changed
  // against the first stored key.
  return {HostKeyStatus::Kind::Changed, it->second.front().fingerprint};
}

Result<HostKeyStatus> check_at(const fs::path& file, const std::string& id, const std::string& algorithm,
                               const std::string& fingerprint) {
  std::lock_guard lock(file_lock());
  // The load state is not asked for: a missing or damaged file acts as an empty store, so the key
  // comes out Unknown and the file is left alone.
  KnownHosts store = KnownHosts::load_from(file);
  return lookup(store, id, algorithm, fingerprint);
}

Result<void> trust_at(const fs::path& file, const std::string& id, const std::string& algorithm,
                      const std::string& fingerprint) {
  // Held from load to rename, or two accepts at once could each save a store lacking the other's
  // key.
  std::lock_guard lock(file_lock());
  LoadState state = LoadState::Missing;
  KnownHosts store = KnownHosts::load_from(file, &state);
  std::error_code ec;
  if (state == LoadState::Unparsable && !(fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0)) {
    if (auto b = back_up_unparsable(file); !b) return b;  // an empty file holds nothing worth keeping
  }
  store.trust(id, algorithm, fingerprint);
  return store.save_to(file);
}

Result<HostKeyStatus> check(base::AppHandle& app, const std::string& id, const std::string& algorithm,
                            const std::string& fingerprint) {
  auto path = store_path(app);
  if (!path) return make_error(path.error());
  return check_at(path.value(), id, algorithm, fingerprint);
}

Result<void> trust(base::AppHandle& app, const std::string& id, const std::string& algorithm,
                   const std::string& fingerprint) {
  auto path = store_path(app);
  if (!path) return make_error(path.error());
  return trust_at(path.value(), id, algorithm, fingerprint);
}

// Puts the algorithms already stored for the host first, so the server tends to present a key that
// lookup can match; another algorithm would be reported as Changed. A stored ssh-rsa key gives
// "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,...". The result is empty when no stored entry can steer
// the order.
std::string preferred_host_key_algorithms(const KnownHosts& store, const std::string& id) {
  auto it = store.hosts.find(id);
  if (it == store.hosts.end() || it->second.empty()) return {};
  std::vector<std::string> order;
  auto add = [&](std::string_view name) {
    for (const auto& o : order) {
      if (o == name) return;
    }
    order.emplace_back(name);
  };
  auto known = [](std::string_view name) {
    for (auto d : LIBSSH_DEFAULT_HOSTKEYS) {
      if (d == name) return true;
    }
    return false;
  };
  for (const auto& e : it->second) {
    // ssh-rsa names the key type; the same key can sign under either SHA-2 name, and those are
    // what gets negotiated.
    if (e.algorithm == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else if (known(e.algorithm)) {
      add(e.algorithm);
    }
  }
  if (order.empty()) return {};
  // add skips names already present, so the remaining defaults follow in their own order and a
  // server without the stored type can still agree on one.
  for (auto d : LIBSSH_DEFAULT_HOSTKEYS) add(d);
  std::string out;
  for (const auto& o : order) {
    if (!out.empty()) out += ',';
    out += o;
  }
  return out;
}

std::string preferred_host_key_algorithms(base::AppHandle& app, const std::string& id) {
  auto path = store_path(app);
  if (!path) return {};
  std::lock_guard lock(file_lock());
  return preferred_host_key_algorithms(KnownHosts::load_from(path.value()), id);
}

}  // namespace tarnvale::ssh::known_hosts
