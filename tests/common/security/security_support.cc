/*
 * Gives the security tests a throwaway key directory, whole-file reads and writes, a wall clock
 * with a chosen time, and AES-256-GCM and base64 built straight on OpenSSL. KeyFileKeyDir and
 * WallClock change process-wide state when constructed and undo it when destroyed, so they are
 * meant as scoped objects. OsslSealWithIv and OsslOpen share one layout, IV then ciphertext then
 * tag, and so can undo each other's work when the IV has 16 bytes.
 */
#include "security_test_support.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/secretforms.h"

namespace quor {
namespace fs {
namespace testing {

namespace {
// These OpenSSL calls return 1 for success; zero and negative values both mean failure.
void Check1(int rc, const char *what) {
  if (rc != 1) throw std::runtime_error(std::string("OpenSSL call failed: ") + what);
}
}  // namespace
#define CHECK1(expr) Check1((expr), #expr)

std::vector<uint8_t> TestKeyFileKey() {
  std::vector<uint8_t> k(32);
  for (int i = 0; i < 32; ++i) k[i] = uint8_t(i);
  return k;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  return testsupport::Hex(std::string(bytes.begin(), bytes.end()));
}

void WriteFile(const std::string &path, const std::string &text, unsigned mode) {
  // Removing the old entry first means a new file is made, so an existing link is not written
  // through.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  if (write(fd, text.data(), text.size()) != ssize_t(text.size())) {
    close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  fchmod(fd, mode);  // not narrowed by the umask
  close(fd);
}

std::string ReadFile(const std::string &path) {
  // A file that cannot be opened yields an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

KeyFileKeyDir::KeyFileKeyDir() {
  char tmpl[] = "/tmp/quorsec_XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The value is copied before setenv runs, which may invalidate the pointer from getenv.
  // hadSetting_ keeps an unset variable apart from one set to nothing.
  const char *old = getenv("QUOR_KEYFILE_KEY_FILE");
  hadSetting_ = old != nullptr;
  if (old) oldSetting_ = old;
  // Digits split over lines and blanks: white space is ignored.
  std::string hex = Hex(TestKeyFileKey());
  WriteSetting(hex.substr(0, 32) + "\n  " + hex.substr(32) + "\n");
  setenv("QUOR_KEYFILE_KEY_FILE", Path("keyfilekey").c_str(), 1);
}

KeyFileKeyDir::~KeyFileKeyDir() {
  if (hadSetting_) {
    setenv("QUOR_KEYFILE_KEY_FILE", oldSetting_.c_str(), 1);
  } else {
    unsetenv("QUOR_KEYFILE_KEY_FILE");
  }
  // The directory is flat: remove its files, then itself.
  if (DIR *d = opendir(dir_.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") unlink(Path(name).c_str());
    }
    closedir(d);
  }
  rmdir(dir_.c_str());
}

void KeyFileKeyDir::WriteSetting(const std::string &text, unsigned mode) const {
  WriteFile(Path("keyfilekey"), text, mode);
}

// Returns the ciphertext followed by the 16-byte tag, without the IV: 20 plain bytes give 36.
std::vector<uint8_t> OsslSeal(const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv,
                              const std::vector<uint8_t> &plain) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plain.size() + 16);
  int len = 0;
  CHECK1(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
  // The length must be set before the IV is passed, as GCM otherwise takes 12 bytes.
  CHECK1(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr));
  CHECK1(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()));
  if (!plain.empty()) {
    CHECK1(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size())));
  }
  int fin = 0;
  // In GCM this adds no bytes but completes the tag, which can be read only afterwards.
  CHECK1(EVP_EncryptFinal_ex(ctx, out.data() + len, &fin));
  CHECK1(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Expects a 16-byte IV, the ciphertext and a 16-byte tag, so 48 bytes carry 16 of plain text and
// fewer than 32 are refused. When the result is false, plain may hold unverified bytes and must
// not be used.
bool OsslOpen(const std::vector<uint8_t> &key, const std::vector<uint8_t> &sealed,
              std::vector<uint8_t> *plain) {
  if (sealed.size() < 32) return false;
  size_t n = sealed.size() - 32;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  plain->assign(n, 0);
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), sealed.data());
  if (n > 0) EVP_DecryptUpdate(ctx, plain->data(), &len, sealed.data() + 16, int(n));
  std::vector<uint8_t> tag(sealed.end() - 16, sealed.end());
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int fin = 0;
  // The tag is compared here, which is why it has to be set beforehand.
  int ok = EVP_DecryptFinal_ex(ctx, plain->data() + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  return ok == 1;
}

std::string OsslBase64(const std::vector<uint8_t> &data) {
  // Four characters for each started group of three, plus the NUL that EVP_EncodeBlock writes: 32
  // bytes need 45, and the resize drops the NUL to leave 44.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data.data(),
                          int(data.size()));
  out.resize(size_t(n));
  return out;
}

std::vector<uint8_t> OsslSealWithIv(const std::vector<uint8_t> &key,
                                    const std::vector<uint8_t> &iv,
                                    const std::vector<uint8_t> &plain) {
  std::vector<uint8_t> out = iv;
  std::vector<uint8_t> body = OsslSeal(key, iv, plain);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

WallClock::WallClock(uint64_t seconds) : nowUs_(seconds * 1000000) { Clock::Install(this); }

// Clock::Install was handed this object's address, so it is withdrawn before the object goes away.
WallClock::~WallClock() { Clock::Install(nullptr); }

}  // namespace testing
}  // namespace fs
}  // namespace quor
