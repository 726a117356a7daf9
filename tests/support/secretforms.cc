/*
 * Builds the printed forms of a secret and looks for each as a plain substring, so a hit needs the
 * whole form in one piece; an empty form, such as the Base64 of a two-byte secret, is passed over
 * because it would be found in every text.
 */
#include "tests/support/secretforms.h"

#include <cstdint>

namespace quor {
namespace testsupport {

std::string Hex(const std::string &bytes, bool upper) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

std::string Base64(const std::string &bytes) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
    // Of "abcd" only "abc" is encoded, as "YWJj". The casts through uint8_t keep bytes from 0x80
    // up from being sign-extended over their neighbours.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += kB64[(v >> (6 * k)) & 63];
  }
  return out;
}

std::vector<SecretForm> FormsOf(const std::string &name, const std::string &secret) {
  if (secret.empty()) return {};
  return {{name + " (raw)", secret},
          {name + " (hex)", Hex(secret, false)},
          {name + " (HEX)", Hex(secret, true)},
          {name + " (base64)", Base64(secret)}};
}

std::vector<std::string> FindSecrets(const std::string &text, const std::vector<SecretForm> &forms) {
  std::vector<std::string> found;
  for (const SecretForm &f : forms)
    if (!f.bytes.empty() && text.find(f.bytes) != std::string::npos) found.push_back(f.name);
  return found;
}

}  // namespace testsupport
}  // namespace quor
