// Per-cluster security options: accepted and refused values, no overriding,
// defaults and buffer sizes.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fs/common/clusteroptions.h"
#include "fs/common/security.h"

namespace quor {
namespace fs {
namespace {

// The buffer starts out empty, so a read that fails without writing gives an empty string. Callers
// need rc to tell that from an option whose value is empty.
std::string Get(QuorClusterOptions &o, const char *cluster, const char *key, int *rc) {
  char buf[64] = "";
  *rc = o.GetClusterOption(cluster, key, buf, sizeof(buf));
  return buf;
}

// One object goes through all the steps, so their order matters: the results depend on what
// earlier steps stored and on the first call that marks the options as parsed.
TEST(ClusterOptionsTest, SequenceOfSettings) {
  QuorClusterOptions o;
  // Before anything was set: reads fail, typed queries answer "off".
  int rc = 0;
  Get(o, "c", "secure", &rc);
  EXPECT_EQ(EINVAL, rc);
  EXPECT_FALSE(o.IsSecurityEnabled("c"));
  // Here -1 means that nothing is known yet. Once the options count as parsed, a cluster without a
  // port of its own gets 7443 instead.
  EXPECT_EQ(-1, o.GetCldbHttpsPort("c"));

  struct Step {
    const char *cluster, *key, *value;
    int want;
  };
  // Ports from 0 to 65535 are accepted, and for 8443x the leading digits are enough. Setting true
  // after TRUE counts as the same value, so it succeeds, while false would change it and is
  // refused.
  const Step steps[] = {
      {"c", "bogus", "1", EINVAL},  // refused, yet marks the options parsed
      {"c", "secure", "TRUE", 0},
      {"c", "secure", "true", 0},  // same value again
      {"c", "secure", "false", EINVAL},  // no overriding
      {"d", "secure", "yes", EINVAL},
      {"e", "SECURE", "true", 0},  // option names ignore case
      {"my.cluster", "kerberosEnable", "true", 0},
      {"p0", "cldbHttpsPort", "0", 0},
      {"p1", "cldbHttpsPort", "65535", 0},
      {"p2", "cldbHttpsPort", "65536", EINVAL},
      {"p3", "cldbHttpsPort", "-1", EINVAL},
      {"p4", "cldbHttpsPort", "8443x", 0},
      {"p5", "cldbHttpsPort", "abc", EINVAL},  // a word is not port 0
      {"p6", "cldbHttpsPort", "99999999999999999999", EINVAL},
      {"r", "disableReplayDetection", "False", 0},
      {"s", "cldbPrincipal", "quor/cldb@REALM", 0},
      {nullptr, "secure", "true", EINVAL},
      {"c", nullptr, "true", EINVAL},
      {"c", "secure", nullptr, EINVAL},
  };
  for (const Step &s : steps) {
    // A std::string must not be built from a null pointer, so the null arguments of the last steps
    // are spelled out for the trace.
    SCOPED_TRACE(std::string(s.cluster ? s.cluster : "null") + " " + (s.key ? s.key : "null") +
                 "=" + (s.value ? s.value : "null"));
    EXPECT_EQ(s.want, o.SetClusterOption(s.cluster, s.key, s.value));
  }
  // Nothing in this test announces the end of parsing. The calls to SetClusterOption() alone
  // brought this about.
  EXPECT_TRUE(o.IsParsingDone());
  EXPECT_TRUE(o.IsSecurityEnabled("c"));
  // The first spelling is kept: the accepted repeat in lower case did not replace the stored text.
  EXPECT_EQ("TRUE", Get(o, "c", "secure", &rc));
  EXPECT_FALSE(o.IsSecurityEnabled("d"));
  EXPECT_TRUE(o.IsSecurityEnabled("e"));
  EXPECT_TRUE(o.IsUseKerberoseEnabled("my.cluster"));
  EXPECT_FALSE(o.IsUseKerberoseEnabled("My.Cluster"));  // cluster names keep case
  EXPECT_EQ(0, o.GetCldbHttpsPort("p0"));
  EXPECT_EQ(65535, o.GetCldbHttpsPort("p1"));
  // The refused value 65536 left nothing behind, so p2 answers with the default.
  EXPECT_EQ(7443, o.GetCldbHttpsPort("p2"));
  EXPECT_EQ(8443, o.GetCldbHttpsPort("p4"));
  // The text is stored as given. Only the numeric query above cuts it down to 8443.
  EXPECT_EQ("8443x", Get(o, "p4", "cldbHttpsPort", &rc));
  EXPECT_FALSE(o.IsReplayDetectionDisabled("r"));
  char principal[64];
  EXPECT_EQ(0, o.GetCldbPrincipal("s", principal, sizeof(principal)));
  EXPECT_STREQ("quor/cldb@REALM", principal);
  EXPECT_EQ(-1, o.GetIntValue("s", CldbPrincipalKey));  // text, not a number
  EXPECT_EQ(-1, o.GetIntValue("s", 9));

  // Defaults of a cluster nobody set.
  EXPECT_EQ("false", Get(o, "none", "secure", &rc));
  EXPECT_EQ(0, rc);
  EXPECT_EQ("7443", Get(o, "none", "CLDBHTTPSPORT", &rc));
  EXPECT_EQ("", Get(o, "none", "cldbPrincipal", &rc));
  EXPECT_EQ(0, rc);
  EXPECT_FALSE(o.IsUseKerberoseEnabled("none"));
  EXPECT_FALSE(o.IsReplayDetectionDisabled("none"));
  Get(o, "none", "nosuchkey", &rc);
  EXPECT_EQ(EINVAL, rc);
  EXPECT_FALSE(o.IsSecurityEnabled(nullptr));
  // A null cluster name does not get the default port: the answer is -1, as it was before any
  // option was set.
  EXPECT_EQ(-1, o.GetCldbHttpsPort(nullptr));
}

// The value abcd needs 5 bytes with its terminating NUL. A stated size of 4 is refused with ENOMEM
// and not answered with a shortened text, and a null buffer is EINVAL whatever the size.
TEST(ClusterOptionsTest, BufferMustHoldTheNul) {
  QuorClusterOptions o;
  ASSERT_EQ(0, o.SetClusterOption("c", "cldbPrincipal", "abcd"));
  char buf[5];
  EXPECT_EQ(ENOMEM, o.GetClusterOption("c", "cldbPrincipal", buf, 4));
  EXPECT_EQ(0, o.GetClusterOption("c", "cldbPrincipal", buf, 5));
  EXPECT_STREQ("abcd", buf);
  EXPECT_EQ(EINVAL, o.GetClusterOption("c", "cldbPrincipal", nullptr, 5));
}

// The table belongs to the whole process and keeps the first value set, so parse.test must remain
// a cluster name that no other test uses.
TEST(ClusterOptionsTest, ParsingTokensIntoTheProcessTable) {
  QuorClusterOptions *o = Security::GetSecurityInstance()->GetClusterOptions();
  struct Case {
    const char *token;
    int want;
  };
  // A token needs both a name and a value around the first equals sign. Anything after that sign
  // belongs to the value, so the first token stores a=b.
  const Case cases[] = {
      {"cldbPrincipal=a=b", 0},  // cut at the first '='
      {"secure=TRUE", 0},
      {"secure", EINVAL},
      {"=true", EINVAL},
      {"secure=", EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.token);
    // ParseClusterOptions() is handed a writable character pointer, so each token is copied out of
    // its string literal first.
    std::string token = c.token;
    EXPECT_EQ(c.want, ParseClusterOptions("parse.test", &token[0]));
  }
  EXPECT_EQ(EINVAL, ParseClusterOptions(nullptr, nullptr));
  SetClusterConfParsingDone();
  char buf[16];
  ASSERT_EQ(0, o->GetCldbPrincipal("parse.test", buf, sizeof(buf)));
  EXPECT_STREQ("a=b", buf);
  // The three malformed tokens came after secure=TRUE and left that setting in place.
  EXPECT_TRUE(o->IsSecurityEnabled("parse.test"));
}

}  // namespace
}  // namespace fs
}  // namespace quor
