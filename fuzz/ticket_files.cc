// Fuzzes the readers of ticket files, key files and the key-file key file.
// Records of ticket and key files are sealed with the key-file key, so
// arbitrary bytes rarely get past the seal; the structured forms seal what
// the input gives (with a fixed key-file key of this process) so that the
// reading of the records themselves is reached too.
//
// Byte 0 % 5: 0 a ticket file as given, 1 a key file as given, 2 a ticket
// file of records [u8 name length][name][u16 record length (LE)][record],
// 3 a key file of records [u16 record length (LE)][record], 4 the key-file
// key file as given.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/common/credentials.h"
#include "fs/common/keyfilekey.h"
#include "fs/common/security.h"
#include "fuzz/scratchdir.h"

namespace {

using quor::fs::Security;

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/fuzz_ticket_files.XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d) abort();
    dir = d;
    quor::fuzz::RemoveAtExit(dir);
    keyKey = dir + "/keyfilekey";
    fuzzedKeyKey = dir + "/fuzzedkeyfilekey";
    file = dir + "/file";
    if (!Write(keyKey, std::string(64, 'a'))) abort();
    setenv("QUOR_KEYFILE_KEY_FILE", keyKey.c_str(), 1);
  }
  static bool Write(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = fclose(f) == 0 && ok;
    return chmod(path.c_str(), 0600) == 0 && ok;
  }
  std::string dir, keyKey, fuzzedKeyKey, file;
};

// A record sealed as a ticket or key file holds it; empty when it cannot be.
std::string Seal(const std::string &record) {
  int len = Security::GetEncodedLengthForKeyFileData(int(record.size()));
  if (len <= 0) return "";
  std::vector<uint8_t> out(size_t(len) + 1);
  int got = 0;
  if (Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t *>(record.data()), int(record.size()),
                                              out.data(), int(out.size()), &got) != 0)
    return "";
  return std::string(reinterpret_cast<const char *>(out.data()), size_t(got));
}

bool Take(const uint8_t **p, size_t *n, size_t k, std::string *out) {
  if (k > *n) k = *n;
  out->assign(reinterpret_cast<const char *>(*p), k);
  *p += k;
  *n -= k;
  return true;
}

std::string StructuredFile(const uint8_t *p, size_t n, bool withNames) {
  std::string file;
  while (n > 0) {
    std::string name, record;
    if (withNames) {
      size_t k = *p;
      ++p;
      --n;
      Take(&p, &n, k, &name);
    }
    if (n < 2) break;
    size_t k = size_t(p[0]) | size_t(p[1]) << 8;
    p += 2;
    n -= 2;
    Take(&p, &n, k, &record);
    if (withNames) file += name + " ";
    file += Seal(record) + "\n";
  }
  return file;
}

void ReadBack(quor::fs::TicketAndKeyStore &tickets, quor::fs::KeyStore &keys) {
  for (int t = 0; t < quor::fs::kNumKeySlots; ++t) {
    auto type = quor::fs::ServerKeyType(t);
    for (int i = 0; i < 64; ++i) {
      char name[256];
      quor::fs::TicketAndKey tk;
      if (tickets.GetTicketAndKeyEntry(type, i, name, int(sizeof name), &tk) != 0) break;
      if (strlen(name) >= sizeof name) abort();
      quor::fs::TicketAndKey again;
      if (tickets.GetTicketAndKeyForCluster(type, name[0] ? name : nullptr, &again) != 0 && name[0]) abort();
    }
    quor::fs::Key k;
    (void)keys.GetKey(type, &k);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Scratch scratch;
  if (size < 1) return 0;
  const int kind = data[0] % 5;
  ++data;
  --size;
  std::string bytes;
  if (kind == 2 || kind == 3)
    bytes = StructuredFile(data, size, kind == 2);
  else
    bytes.assign(reinterpret_cast<const char *>(data), size);

  Security *security = Security::GetSecurityInstance();
  if (kind == 4) {
    if (!Scratch::Write(scratch.fuzzedKeyKey, bytes)) return 0;
    setenv("QUOR_KEYFILE_KEY_FILE", scratch.fuzzedKeyKey.c_str(), 1);
    uint8_t key[quor::fs::kKeyFileKeySize];
    (void)quor::fs::LoadKeyFileKey(key);
    setenv("QUOR_KEYFILE_KEY_FILE", scratch.keyKey.c_str(), 1);
    return 0;
  }
  if (!Scratch::Write(scratch.file, bytes)) return 0;
  quor::fs::TicketAndKeyStore tickets;
  quor::fs::KeyStore keys;
  if (kind == 0 || kind == 2) {
    (void)tickets.SetTicketAndKeyFile(security, scratch.file.c_str(), false);
    (void)tickets.SetTicketAndKeyFile(security, scratch.file.c_str(), true);  // again, skipping known clusters
  } else {
    for (int t = 0; t < quor::fs::kNumKeySlots; ++t)
      (void)keys.SetKeyFile(security, quor::fs::ServerKeyType(t), scratch.file.c_str());
  }
  ReadBack(tickets, keys);
  return 0;
}
