// embed_assets: turns the built front end into a C++ asset table.
//
//   embed_assets INPUT_DIR OUTPUT_CPP OUTPUT_BLOB
//
// Every file under INPUT_DIR is compressed with brotli; the compressed bytes are concatenated
// into OUTPUT_BLOB, which OUTPUT_CPP includes with the assembler's .incbin (a multi-megabyte
// array initialiser would take the compiler minutes). OUTPUT_CPP also carries the table of
// paths, offsets and sizes, and the content-security-policy sources ('sha256-...') of every
// shipped .js file and of every inline <script> of /index.html.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

constexpr int BROTLI_QUALITY = 11;
constexpr int BROTLI_WINDOW_BITS = 22;
constexpr unsigned MAX_THREADS = 4;
constexpr const char* INDEX_PATH = "/index.html";

struct Entry {
  std::string path;  // "/" + path relative to the input folder
  fs::path file;
  std::string data;
  std::string compressed;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string compress(const std::string& data, bool text) {
  size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_QUALITY, BROTLI_WINDOW_BITS, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string base64(const unsigned char* data, size_t len) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  for (size_t i = 0; i < len; i += 3) {
    uint32_t n = uint32_t(data[i]) << 16;
    if (i + 1 < len) n |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < len) n |= uint32_t(data[i + 2]);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += i + 1 < len ? ALPHABET[(n >> 6) & 63] : '=';
    out += i + 2 < len ? ALPHABET[n & 63] : '=';
  }
  return out;
}

std::string csp_hash(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool has_attribute(const std::string& tag, const std::string& name) {
  // tag is the lower-cased text between "<script" and ">".
  size_t pos = 0;
  while ((pos = tag.find(name, pos)) != std::string::npos) {
    bool start_ok = pos == 0 || std::isspace(static_cast<unsigned char>(tag[pos - 1]));
    size_t end = pos + name.size();
    while (end < tag.size() && std::isspace(static_cast<unsigned char>(tag[end]))) ++end;
    bool end_ok = end >= tag.size() || tag[end] == '=' || tag[end] == '/';
    if (start_ok && end_ok) return true;
    pos += name.size();
  }
  return false;
}

// The bodies of every <script> element without a src attribute, byte for byte.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string lc = lower(html);
  size_t pos = 0;
  while ((pos = lc.find("<script", pos)) != std::string::npos) {
    size_t name_end = pos + 7;
    if (name_end < lc.size() && !std::isspace(static_cast<unsigned char>(lc[name_end])) && lc[name_end] != '>') {
      pos = name_end;
      continue;
    }
    size_t tag_end = lc.find('>', name_end);
    if (tag_end == std::string::npos) break;
    std::string attrs = lc.substr(name_end, tag_end - name_end);
    size_t close = lc.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_attribute(attrs, "src")) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

bool is_text(const std::string& path) {
  for (const char* ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"}) {
    std::string e(ext);
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

bool is_script(const std::string& path) {
  for (const std::string e : {".js", ".mjs"}) {
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A string for the assembler's .incbin directive inside a C++ string literal.
std::string asm_path(const std::string& s) {
  std::string inner;
  for (char c : s) {
    if (c == '"' || c == '\\') inner += '\\';
    inner += c;
  }
  return c_string("\"" + inner + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets INPUT_DIR OUTPUT_CPP OUTPUT_BLOB\n";
    return 2;
  }
  try {
    fs::path input = fs::canonical(argv[1]);
    fs::path out_cpp = argv[2];
    fs::path out_blob = fs::absolute(argv[3]);

    std::vector<Entry> entries;
    for (const auto& de : fs::recursive_directory_iterator(input, fs::directory_options::follow_directory_symlink)) {
      if (!de.is_regular_file()) continue;
      Entry e;
      e.path = "/" + fs::relative(de.path(), input).generic_string();
      e.file = de.path();
      entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    bool has_index = std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.path == INDEX_PATH; });
    if (!has_index) throw std::runtime_error("no index.html in " + input.string());

    for (auto& e : entries) e.data = read_file(e.file);

    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    std::atomic<bool> failed{false};
    unsigned n_threads = std::max(1u, std::min(MAX_THREADS, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < n_threads; ++t) {
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < entries.size();) {
          try {
            entries[i].compressed = compress(entries[i].data, is_text(entries[i].path));
          } catch (...) {
            failed = true;
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    if (failed) throw std::runtime_error("brotli compression failed");

    std::vector<std::string> hashes;
    for (const auto& e : entries) {
      if (is_script(e.path)) hashes.push_back(csp_hash(e.data));
    }
    for (const auto& e : entries) {
      if (e.path != INDEX_PATH) continue;
      for (const auto& body : inline_scripts(e.data)) hashes.push_back(csp_hash(body));
    }

    std::string blob;
    std::ostringstream table;
    size_t total = 0;
    for (const auto& e : entries) {
      table << "    {" << c_string(e.path) << ", " << blob.size() << "u, " << e.compressed.size() << "u, "
            << e.data.size() << "u},\n";
      blob += e.compressed;
      total += e.data.size();
    }
    write_file(out_blob, blob);

    std::ostringstream cpp;
    cpp << "// Generated by embed_assets from " << input.string() << ". Do not edit.\n"
        << "#include \"platform/shell/embedded_assets.hpp\"\n\n"
        << "__asm__(\".section .rodata.tarnvale_assets,\\\"a\\\",@progbits\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \".globl tarnvale_asset_blob\\n\"\n"
        << "        \".hidden tarnvale_asset_blob\\n\"\n"
        << "        \"tarnvale_asset_blob:\\n\"\n"
        << "        \".incbin \" " << asm_path(out_blob.string()) << " \"\\n\"\n"
        << "        \".byte 0\\n\"\n"
        << "        \".previous\\n\");\n\n"
        << "extern \"C\" const unsigned char tarnvale_asset_blob[];\n\n"
        << "namespace tarnvale::platform::shell::embedded {\n\n"
        << "namespace {\n"
        << "const Asset ASSET_TABLE[] = {\n"
        << table.str() << "};\n"
        << "const char* const HASH_TABLE[] = {\n";
    for (const auto& h : hashes) cpp << "    " << c_string(h) << ",\n";
    if (hashes.empty()) cpp << "    nullptr,\n";
    cpp << "};\n"
        << "}  // namespace\n\n"
        << "const Asset* const ASSETS = ASSET_TABLE;\n"
        << "const std::size_t ASSET_COUNT = " << entries.size() << "u;\n"
        << "const unsigned char* const ASSET_BLOB = tarnvale_asset_blob;\n"
        << "const std::size_t ASSET_BLOB_SIZE = " << blob.size() << "u;\n"
        << "const char* const* const SCRIPT_HASHES = HASH_TABLE;\n"
        << "const std::size_t SCRIPT_HASH_COUNT = " << hashes.size() << "u;\n"
        << "const char* const SOURCE_DIR = " << c_string(input.string()) << ";\n\n"
        << "}  // namespace tarnvale::platform::shell::embedded\n";
    write_file(out_cpp, cpp.str());
    std::cout << "embed_assets: " << entries.size() << " files, " << total << " bytes, " << blob.size()
              << " compressed, " << hashes.size() << " script hashes\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
}
