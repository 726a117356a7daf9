// Per-cluster security options (secure, HTTPS port, Kerberos, replay detection,
// principal), filled from the cluster configuration file or the Java bridge.
// A value once stored for a cluster cannot be changed.
#pragma once

#include <atomic>

namespace quor {
namespace fs {

enum ClusterConfKeyType {
  SecurityKey = 0,
  CldbHttpsPortKey = 1,
  UseKerberoseKey = 2,
  DisableReplayDetectionKey = 3,
  CldbPrincipalKey = 4,
  OpMaxKeyType = 5,
};

enum ClusterConfValueType { boolType = 0, intType = 1, strType = 2, InvalidValueType = 3 };

struct ClusterConfEntryType {
  ClusterConfKeyType key;
  ClusterConfValueType type;
  char name[32];
  char defaultValue[32];
  bool canOverRide;
};

// The option rows; the last one (OpMaxKeyType) ends the table.
extern const ClusterConfEntryType ClusterOptionTable[OpMaxKeyType + 1];

struct ClusterOptionInfo {
  ClusterConfKeyType key;
  char *clusterName;  // owned
  char *value;        // owned
  ClusterOptionInfo *next;
};

// Ownership: owns its records; they live as long as the object (the security
// object keeps one for the life of the process). Threading: the lists are
// read and changed under security_mtx, taken here; callers must not hold it.
// Failure: int results are 0, 22 (EINVAL) or 12 (ENOMEM, also for a buffer
// too small); messages go to standard error under security_logLevel.
class QuorClusterOptions {
 public:
  static constexpr int MAX_PORT_NO = 65535;

  QuorClusterOptions();
  ~QuorClusterOptions();
  QuorClusterOptions(const QuorClusterOptions &) = delete;
  QuorClusterOptions &operator=(const QuorClusterOptions &) = delete;

  int SetClusterOption(const char *clusterName, const char *key, const char *value);
  // Copies the option's text (or its default) with its NUL into `value`.
  int GetClusterOption(const char *clusterName, const char *key, char *value, int n);
  int GetCldbPrincipal(const char *clusterName, char *value, int n);
  // A boolean or integer option as a number, or -1.
  int GetIntValue(const char *clusterName, int key);
  bool IsSecurityEnabled(const char *clusterName);
  bool IsUseKerberoseEnabled(const char *clusterName);
  bool IsReplayDetectionDisabled(const char *clusterName);
  int GetCldbHttpsPort(const char *clusterName);
  bool IsParsingDone() const { return isParsingDone_.load(std::memory_order_acquire); }
  void SetParsingDone() { isParsingDone_.store(true, std::memory_order_release); }

 private:
  // REQUIRES: security_mtx held.
  ClusterOptionInfo *GetRecord(const char *clusterName, ClusterConfKeyType key);
  static int ConvertValueToInt(ClusterConfKeyType key, const char *value);
  static bool IsValidValue(ClusterConfKeyType key, const char *value);

  ClusterOptionInfo *optionInfo_[OpMaxKeyType];
  std::atomic<bool> isParsingDone_;
};

// One "key=value" token of a cluster line, for `clusterName`. Cuts `opt` at its
// first '=' (writes a NUL there) and stores the option in the process's
// security object. 0, or 22 / 12 as SetClusterOption.
int ParseClusterOptions(const char *clusterName, char *opt);

// Marks the options of the process's security object as parsed.
void SetClusterConfParsingDone();

}  // namespace fs
}  // namespace quor
