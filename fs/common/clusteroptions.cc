/*
 * Stores options per cluster as text, in one linked list for each option key, and answers with the
 * stored value or the key's default. ParseClusterOptions splits a key=value token and passes it to
 * SetClusterOption on the security instance, which finds the table row, checks the value and adds
 * a record. The getters give an error until the parsing-done flag is set. The boolean and port
 * getters go through GetIntValue, which converts the text on each call. The lists are read and
 * changed under security_mtx.
 */
#include "fs/common/clusteroptions.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "fs/common/security.h"
#include "fs/common/securityglobals.h"

namespace quor {
namespace fs {

// Rows are found by name in FindRow but also indexed directly by key, so each row must stand at
// the position equal to its key. The last column is canOverRide; it is false in every row, so the
// first value stored for a cluster stays.
const ClusterConfEntryType ClusterOptionTable[OpMaxKeyType + 1] = {
    {SecurityKey, boolType, "secure", "false", false},
    {CldbHttpsPortKey, intType, "cldbHttpsPort", "7443", false},
    {UseKerberoseKey, boolType, "kerberosEnable", "false", false},
    {DisableReplayDetectionKey, boolType, "disableReplayDetection", "false", false},
    {CldbPrincipalKey, strType, "cldbPrincipal", "", false},
    {OpMaxKeyType, InvalidValueType, "", "", false},
};

namespace {

const ClusterConfEntryType *FindRow(const char *name) {
  // Stops before the closing row, whose empty name would otherwise match the empty key of a token
  // such as "=x".
  for (int i = 0; i < OpMaxKeyType; ++i) {
    if (strcasecmp(ClusterOptionTable[i].name, name) == 0) return &ClusterOptionTable[i];
  }
  return nullptr;
}

// Returns null when memory runs out; the copy is released with delete[].
char *CopyString(const char *s) {
  size_t n = strlen(s) + 1;
  char *p = new (std::nothrow) char[n];
  if (p) memcpy(p, s, n);
  return p;
}

// Decimal port text: leading digits are read, trailing text ignored. At least
// one digit is required, so a word does not silently become port 0.
bool ParsePort(const char *value, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(value, &end, 10);
  // Only text without digits or beyond the range of long fails here. "443abc" gives 443, and "-5"
  // passes, so the callers check the range.
  if (end == value || errno == ERANGE) return false;
  *out = v;
  return true;
}

}  // namespace

QuorClusterOptions::QuorClusterOptions() : isParsingDone_(false) {
  for (auto &head : optionInfo_) head = nullptr;
}

QuorClusterOptions::~QuorClusterOptions() {
  for (auto &head : optionInfo_) {
    while (head) {
      ClusterOptionInfo *r = head;
      head = r->next;
      delete[] r->clusterName;
      delete[] r->value;
      delete r;
    }
  }
}

bool QuorClusterOptions::IsValidValue(ClusterConfKeyType key, const char *value) {
  if (key < 0 || key >= OpMaxKeyType) return false;
  switch (ClusterOptionTable[key].type) {
    case boolType:
      return strcasecmp(value, "true") == 0 || strcasecmp(value, "false") == 0;
    case intType: {
      long v;
      return ParsePort(value, &v) && v >= 0 && v <= MAX_PORT_NO;
    }
    case strType:
      return true;
    default:
      return false;
  }
}

// Gives 1 or 0 for a boolean, the number for a port, and -1 for anything else, including every
// string option.
int QuorClusterOptions::ConvertValueToInt(ClusterConfKeyType key, const char *value) {
  if (key < 0 || key >= OpMaxKeyType) return -1;
  switch (ClusterOptionTable[key].type) {
    case boolType:
      if (strcasecmp(value, "true") == 0) return 1;
      if (strcasecmp(value, "false") == 0) return 0;
      return -1;
    case intType: {
      long v;
      if (!ParsePort(value, &v) || v < 0 || v > MAX_PORT_NO) return -1;
      return int(v);
    }
    default:
      return -1;
  }
}

// The caller must hold security_mtx and pass a key below OpMaxKeyType, since the key indexes the
// array unchecked. Cluster names are compared with case, unlike option names, so "C1" and "c1"
// have separate records.
ClusterOptionInfo *QuorClusterOptions::GetRecord(const char *clusterName, ClusterConfKeyType key) {
  SecLog(kSecDebug, "Inside GetRecord, cluster:%s, key:%d\n", clusterName, int(key));
  for (ClusterOptionInfo *r = optionInfo_[key]; r; r = r->next) {
    if (strcmp(r->clusterName, clusterName) == 0) {
      SecLog(kSecDebug, "Success: Found a record for cluster:%s, key:%d\n", clusterName, int(key));
      return r;
    }
  }
  SecLog(kSecDebug, "Couldn't find a record for cluster:%s, key:%d\n", clusterName, int(key));
  return nullptr;
}

int QuorClusterOptions::SetClusterOption(const char *clusterName, const char *key,
                                         const char *value) {
  if (!clusterName || !key || !value) {
    SecLog(kSecError, "Invalid Option. Either clusterName or key or value is NULL\n");
    return EINVAL;
  }
  // Even a refused option counts as "parsed": readers then get defaults.
  SetParsingDone();
  SecLog(kSecDebug, "Inside SetClusterOption, key:%s value:%s cluster:%s\n", key, value,
         clusterName);
  const ClusterConfEntryType *row = FindRow(key);
  if (!row) {
    SecLog(kSecError, "Invalid Option %s=%s for cluster: %s\n", key, value, clusterName);
    return EINVAL;
  }
  bool valid = IsValidValue(row->key, value);
  // Held from the lookup to the insert, so two threads cannot both miss the record and add one
  // each.
  std::lock_guard<std::mutex> lock(security_mtx);
  ClusterOptionInfo *rec = GetRecord(clusterName, row->key);
  if (rec) {
    if (row->canOverRide) {
      if (!valid) {
        SecLog(kSecError, "Invalid Option %s=%s for cluster: %s\n", key, value, clusterName);
        return EINVAL;
      }
      // Copied before the old value is freed, so running out of memory leaves the record as it
      // was.
      char *copy = CopyString(value);
      if (!copy) {
        SecLog(kSecError, "Not enough memory\n");
        return ENOMEM;
      }
      delete[] rec->value;
      rec->value = copy;
      SecLog(kSecInfo, "Success: overwritten %s=%s for cluster: %s\n", key, value, clusterName);
      return 0;
    }
    // Repeating a value is accepted, but a different one returns EINVAL, which makes ParseLine
    // refuse its line. The comparison is on text: after cldbHttpsPort=7443, the value 07443 counts
    // as different.
    if (strcasecmp(rec->value, value) == 0) {
      SecLog(kSecInfo, "Success: record found, the value already set is the same\n");
      return 0;
    }
    SecLog(kSecError, "Invalid Option, record already found, cannot override %s=%s for cluster: %s\n",
           key, value, clusterName);
    return EINVAL;
  }
  if (!valid) {
    SecLog(kSecError, "Invalid Option %s=%s for cluster: %s\n", key, value, clusterName);
    return EINVAL;
  }
  ClusterOptionInfo *r = new (std::nothrow) ClusterOptionInfo{row->key, CopyString(clusterName),
                                                              CopyString(value), nullptr};
  // Either copy may have failed while the record itself was allocated. Deleting a null pointer
  // does nothing, so one clean-up serves each case.
  if (!r || !r->clusterName || !r->value) {
    if (r) {
      delete[] r->clusterName;
      delete[] r->value;
      delete r;
    }
    SecLog(kSecError, "Not enough memory\n");
    return ENOMEM;
  }
  // The order within a list does not matter, because a cluster has at most one record for a key.
  r->next = optionInfo_[row->key];
  optionInfo_[row->key] = r;
  SecLog(kSecDebug, "Success SetClusterOption, key:%s value:%s cluster:%s\n\n", key, value,
         clusterName);
  return 0;
}

int QuorClusterOptions::GetClusterOption(const char *clusterName, const char *key, char *value,
                                         int n) {
  if (!clusterName || !key || !value) {
    SecLog(kSecError, "Invalid Option. Either clusterName or key or value is NULL\n");
    return EINVAL;
  }
  if (!IsParsingDone()) {
    SecLog(kSecError, "Error: GetClusterOption called without parsing Conf file\n");
    return EINVAL;
  }
  SecLog(kSecDebug, "Inside GetClusterOption, cluster:%s, key:%s\n", clusterName, key);
  const ClusterConfEntryType *row = FindRow(key);
  if (!row) {
    SecLog(kSecError, "Invalid Key, cluster:%s, key:%s\n", clusterName, key);
    return EINVAL;
  }
  std::lock_guard<std::mutex> lock(security_mtx);
  ClusterOptionInfo *rec = GetRecord(clusterName, row->key);
  const char *text = rec ? rec->value : row->defaultValue;
  if (!rec) SecLog(kSecDebug, "GetClusterOption: No value set, returning defaultValue\n\n");
  int len = int(strlen(text));
  // n counts the terminating zero: "7443" has length 4 and needs n of at least 5. When the buffer
  // is too small, nothing is written to it.
  if (len < n) {
    memcpy(value, text, size_t(len) + 1);
    SecLog(kSecDebug, "GetClusterOption: Success, value=%s\n\n", value);
    return 0;
  }
  SecLog(kSecError, "The size of buffer provided = %d is less than required = %d\n", n, len + 1);
  return ENOMEM;
}

int QuorClusterOptions::GetCldbPrincipal(const char *clusterName, char *value, int n) {
  return GetClusterOption(clusterName, "cldbPrincipal", value, n);
}

// Returns -1 when there is no answer: a null name, nothing parsed yet, a key out of range or a
// string option.
int QuorClusterOptions::GetIntValue(const char *clusterName, int key) {
  if (!clusterName) {
    SecLog(kSecError, "GetIntValue Error: clusterName is NULL\n");
    return -1;
  }
  if (!IsParsingDone()) {
    // A client made without a cluster configuration file (every Java client)
    // asks on every start: it gets the defaults' answer, and only a debug line.
    SecLog(kSecDebug, "Error: GetIntValue called without parsing Conf file\n");
    return -1;
  }
  if (key < 0 || key >= OpMaxKeyType) return -1;
  ClusterConfKeyType k = ClusterConfKeyType(key);
  std::lock_guard<std::mutex> lock(security_mtx);
  ClusterOptionInfo *rec = GetRecord(clusterName, k);
  // Defaults are text too and take the same conversion: with no record, secure gives 0 and
  // cldbHttpsPort gives 7443.
  return ConvertValueToInt(k, rec ? rec->value : ClusterOptionTable[k].defaultValue);
}

bool QuorClusterOptions::IsSecurityEnabled(const char *clusterName) {
  if (!clusterName) {
    SecLog(kSecError, "IsSecurityEnabled Error: clusterName is NULL\n");
    return false;
  }
  // Comparing with 1 turns the -1 of an error into false, so a cluster reads as not secure until
  // something has been parsed.
  return GetIntValue(clusterName, SecurityKey) == 1;
}

bool QuorClusterOptions::IsUseKerberoseEnabled(const char *clusterName) {
  if (!clusterName) {
    SecLog(kSecError, "IsUseKerberoseEnabled Error: clusterName is NULL\n");
    return false;
  }
  return GetIntValue(clusterName, UseKerberoseKey) == 1;
}

bool QuorClusterOptions::IsReplayDetectionDisabled(const char *clusterName) {
  if (!clusterName) {
    SecLog(kSecError, "IsReplayDetectionDisabled Error: clusterName is NULL\n");
    return false;
  }
  return GetIntValue(clusterName, DisableReplayDetectionKey) == 1;
}

int QuorClusterOptions::GetCldbHttpsPort(const char *clusterName) {
  if (!clusterName) {
    SecLog(kSecError, "GetCldbHttpsPort Error: clusterName is NULL\n");
    return -1;
  }
  // A caller must check for -1 before using the result as a port; it is returned as long as
  // nothing has been parsed.
  return GetIntValue(clusterName, CldbHttpsPortKey);
}

int ParseClusterOptions(const char *clusterName, char *opt) {
  if (!clusterName || !opt) {
    SecLog(kSecError, "Invalid Option. Either clusterName or Option is NULL\n");
    return EINVAL;
  }
  // Only the first '=' splits the token, so "cldbPrincipal=a=b" stores the value "a=b".
  char *eq = strchr(opt, '=');
  if (!eq) {
    SecLog(kSecError, "Invalid Option: %s for cluster: %s\n", opt, clusterName);
    return EINVAL;
  }
  *eq = '\0';
  return Security::GetSecurityInstance()->SetClusterOption(clusterName, opt, eq + 1);
}

// Lets a configuration that sets no options count as parsed, so the getters answer with defaults.
void SetClusterConfParsingDone() { Security::GetSecurityInstance()->SetParsingDone(); }

}  // namespace fs
}  // namespace quor
