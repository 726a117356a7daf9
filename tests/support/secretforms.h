// The forms in which a secret (a key, a ticket) could be printed or stored
// by mistake, and a search for them in a text a run left behind: raw bytes,
// hex in both cases, and Base64. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace quor {
namespace testsupport {

// Lower-case (or upper-case) hex digits of `bytes`.
std::string Hex(const std::string &bytes, bool upper = false);
// Base64 of the whole 3-byte groups of `bytes` only: enough to find the
// secret inside a longer encoded text, whatever its alignment at the end.
std::string Base64(const std::string &bytes);

// One printable form of a secret, with a name for the report.
struct SecretForm {
  std::string name, bytes;
};
// Raw, hex, HEX and Base64 forms of `secret`, named "NAME (raw)" and so on;
// none for an empty secret.
std::vector<SecretForm> FormsOf(const std::string &name, const std::string &secret);
// The names of the forms found in `text`.
std::vector<std::string> FindSecrets(const std::string &text, const std::vector<SecretForm> &forms);

}  // namespace testsupport
}  // namespace quor
