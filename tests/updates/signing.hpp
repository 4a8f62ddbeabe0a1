// Test helpers for update packages: minisign key pairs and signatures made at run time
// with libsodium (no key is kept anywhere), and tar.gz archives written with libarchive,
// harmful entries included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace updtest {

struct Key {
  std::string id;  // 8 bytes
  std::string pk;
  std::string sk;
  // The public key file's text, as minisign writes it, and its base64 (the build setting).
  std::string pub_file() const {
    return "untrusted comment: minisign public key " + base::hex_lower(id) + "\n" + base::base64_encode("Ed" + id + pk) +
           "\n";
  }
  std::string pub_b64() const { return base::base64_encode(pub_file()); }
};

inline Key make_key() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  Key k;
  k.pk.resize(crypto_sign_PUBLICKEYBYTES);
  k.sk.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(k.pk.data()), reinterpret_cast<unsigned char*>(k.sk.data()));
  k.id.resize(8);
  randombytes_buf(k.id.data(), k.id.size());
  return k;
}

inline std::string raw_sign(const Key& k, std::string_view m) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                       reinterpret_cast<const unsigned char*>(k.sk.data()));
  return sig;
}

struct SignOptions {
  std::string algorithm = "ED";  // "Ed": the legacy form over the message itself
  std::string trusted = "timestamp:1767000000\tfile:Tamo.tar.gz";
  std::string key_id;            // empty: the key's own
  std::string tamper_trusted;    // non-empty: the file carries this comment instead
};

// The signature file's text.
inline std::string sign_file(const Key& k, std::string_view message, const SignOptions& o = {}) {
  std::string signed_part;
  if (o.algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    signed_part.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  } else {
    signed_part = std::string(message);
  }
  const std::string sig = raw_sign(k, signed_part);
  const std::string global = raw_sign(k, sig + o.trusted);
  const std::string blob = o.algorithm + (o.key_id.empty() ? k.id : o.key_id) + sig;
  return "untrusted comment: signature from minisign secret key\n" + base::base64_encode(blob) +
         "\ntrusted comment: " + (o.tamper_trusted.empty() ? o.trusted : o.tamper_trusted) + "\n" +
         base::base64_encode(global) + "\n";
}

inline std::string sign(const Key& k, std::string_view message, const SignOptions& o = {}) {
  return base::base64_encode(sign_file(k, message, o));
}

// One archive entry.
struct Entry {
  std::string path;
  enum Type { File, Dir, Symlink, Hardlink, Device } type = File;
  std::string content;  // File: its bytes; Symlink/Hardlink: the target
  unsigned mode = 0644;
};

inline std::string tar_gz(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Room for every entry's header blocks and padded data; gzip adds little to what
  // does not compress.
  size_t room = 1 << 16;
  for (const auto& e : entries) room += e.path.size() * 2 + e.content.size() * 2 + 4096;
  std::vector<char> buf(room);
  size_t used = 0;
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) throw std::runtime_error("archive");
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, e.mode);
    archive_entry_set_uid(en, 0);
    archive_entry_set_gid(en, 0);
    switch (e.type) {
      case Entry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.content.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.content.c_str());
        break;
      case Entry::Device:
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, 0x0103);
        break;
    }
    archive_write_header(a, en);
    if (e.type == Entry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// The entries of a good package whose program prints `marker`.
inline std::vector<Entry> good_entries(const std::string& marker) {
  return {{"Tamo.app/", Entry::Dir, "", 0755},
          {"Tamo.app/Contents/", Entry::Dir, "", 0755},
          {"Tamo.app/Contents/MacOS/", Entry::Dir, "", 0755},
          {"Tamo.app/Contents/MacOS/tamo", Entry::File, "#!/bin/sh\necho " + marker + "\n", 0755},
          {"Tamo.app/Contents/Resources/", Entry::Dir, "", 0755},
          {"Tamo.app/Contents/Resources/version", Entry::File, marker, 0644}};
}

// Every regular file under a folder with its bytes, relative paths sorted.
inline std::vector<std::pair<std::string, std::string>> snapshot(const std::filesystem::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out.emplace_back(rel, "-> " + std::filesystem::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      std::ifstream f(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      out.emplace_back(rel, ss.str());
    } else {
      out.emplace_back(rel + "/", "");
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes a tree like the installed one.
inline void write_tree(const std::filesystem::path& bundle, const std::string& marker) {
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  std::filesystem::create_directories(bundle / "Contents" / "Resources");
  std::ofstream(bundle / "Contents" / "MacOS" / "tamo") << "#!/bin/sh\necho " << marker << "\n";
  std::filesystem::permissions(bundle / "Contents" / "MacOS" / "tamo", std::filesystem::perms(0755));
  std::ofstream(bundle / "Contents" / "Resources" / "version") << marker;
}

}  // namespace updtest
